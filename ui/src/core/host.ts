import type { NativeBridge } from "../native/types";

// The bridge is injected once at start (and by tests), so nothing in the core reaches for
// window.webkit and every module can run outside the shell.
let current: NativeBridge | null = null;

export function getBridge(): NativeBridge | null {
  return current;
}

export function setBridge(bridge: NativeBridge | null): void {
  current = bridge;
}

/** For operations that only make sense inside the shell; fails like a native call would. */
export function requireBridge(): NativeBridge {
  if (current === null) throw new Error("Not running inside the application.");
  return current;
}
