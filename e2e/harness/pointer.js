// Real pointer and key input on the test display (XTest through xdotool), for drags between
// applications that WebDriver cannot synthesise.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { dragSourceBinary } from "./paths.js";

export function xdotool(display, ...args) {
  execFileSync("xdotool", args.map(String), { env: { ...process.env, DISPLAY: display } });
}

/**
 * Presses the first button at `from`, moves in steps to `to` and rests there so the view under it
 * asks for the drag's data, then either releases the button (a drop) or presses Escape first (a
 * cancelled drag).
 */
export async function drag(display, from, to, { cancel = false } = {}) {
  xdotool(display, "mousemove", from.x, from.y);
  await sleep(200);
  xdotool(display, "mousedown", 1);
  await sleep(100);
  const steps = 12;
  for (let i = 1; i <= steps; i++) {
    const x = Math.round(from.x + ((to.x - from.x) * i) / steps);
    const y = Math.round(from.y + ((to.y - from.y) * i) / steps);
    xdotool(display, "mousemove", x, y);
    await sleep(60);
  }
  // Wiggle over the target: the engine asks for the data on motion.
  for (const dx of [4, -4, 0]) {
    xdotool(display, "mousemove", to.x + dx, to.y);
    await sleep(250);
  }
  if (cancel) {
    xdotool(display, "key", "Escape");
    await sleep(300);
  }
  xdotool(display, "mouseup", 1);
  await sleep(500);
}

/**
 * Shows a window of another application at (x, y), 150 x 150, that drags `paths` as a URI list.
 * Answers its centre and a stop function.
 */
export async function startDragSource(display, x, y, paths) {
  const child = spawn(dragSourceBinary, [String(x), String(y), ...paths], {
    env: {
      ...process.env,
      DISPLAY: display,
      NO_AT_BRIDGE: "1",
      DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent",
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the drag source did not show")), 10000);
    child.stdout.on("data", (chunk) => {
      if (chunk.toString().includes("ready")) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once("exit", (code) => reject(new Error(`the drag source ended with ${code}`)));
  });
  await sleep(300);
  return {
    centre: { x: x + 75, y: y + 75 },
    stop() {
      child.kill("SIGTERM");
    },
  };
}

export function tempFolder(prefix = "orvane-drop-") {
  return mkdtempSync(path.join(os.tmpdir(), prefix));
}
