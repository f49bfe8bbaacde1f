// One virtual X display for the whole run.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { stopChild } from "./processes.js";

function freeDisplay() {
  for (let n = 91; n < 200; n++) {
    if (!existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`)) return n;
  }
  throw new Error("no free X display number");
}

export async function startXvfb({ width = 1280, height = 800 } = {}) {
  const number = freeDisplay();
  const screen = `${width}x${height}x24`;
  const child = spawn("Xvfb", [`:${number}`, "-screen", "0", screen, "-nolisten", "tcp"], {
    stdio: "ignore",
  });
  for (let i = 0; i < 100; i++) {
    if (existsSync(`/tmp/.X11-unix/X${number}`)) break;
    await sleep(50);
  }
  return {
    display: `:${number}`,
    stop() {
      return stopChild(child);
    },
  };
}
