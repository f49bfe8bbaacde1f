// What an X display shows, captured as raw RGB, for checks of what the player sees.
import { execFileSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";
import { waitFor } from "./service.js";

/** Three bytes a pixel, row by row, of a rectangle of the screen. */
export function captureRgb(display, { x = 0, y = 0, width, height }) {
  return execFileSync(
    "import",
    [
      "-display",
      display,
      "-window",
      "root",
      "-crop",
      `${width}x${height}+${x}+${y}`,
      "-depth",
      "8",
      "rgb:-",
    ],
    { maxBuffer: 64 * 1024 * 1024 },
  );
}

const SIGN_IN_PANE = [39, 44, 62];
const FOLDER_PANE = [17, 22, 32];

/** Whether the sign-in pane is drawn at the top left: most of its top is the pane's own colour. */
export function signInDrawn(display) {
  const pixels = captureRgb(display, { width: 480, height: 240 });
  let pane = 0;
  for (let i = 0; i + 2 < pixels.length; i += 3) {
    if (
      pixels[i] === SIGN_IN_PANE[0] &&
      pixels[i + 1] === SIGN_IN_PANE[1] &&
      pixels[i + 2] === SIGN_IN_PANE[2]
    )
      pane++;
  }
  return pane > pixels.length / 3 / 2;
}

/**
 * Waits until `rect` shows the two panes and stays the same across two captures a moment apart
 * (the folder search has answered, nothing is still painting); answers that capture.
 */
export async function settledDrawing(display, rect, what = "the interface drawn") {
  let last = null;
  return waitFor(
    async () => {
      await sleep(700);
      const now = captureRgb(display, rect);
      const settled = last !== null && now.equals(last) && now.includes(Buffer.from(FOLDER_PANE));
      last = now;
      return settled && now;
    },
    { timeout: 30000, what },
  );
}
