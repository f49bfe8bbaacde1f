// A Wayland desktop: Debian's weston compositor, shown on an X display of its own through its
// X11 backend, whose seat carries real (XTest) pointer and keyboard input to its clients. Its
// debug protocol tells what it knows of each window (position, size, title, application id).
import { execFile, execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { stopChild } from "./processes.js";
import { captureRgb } from "./screen.js";
import { startXvfb } from "./xvfb.js";

const run = promisify(execFile);

/**
 * Starts the compositor; with `uid`, as that user, its socket in `runtime` (the runtime folder
 * the application of that user will have too).
 */
export async function startWeston({ width = 1400, height = 950, uid = null, runtime = null } = {}) {
  const xvfb = await startXvfb({ width, height });
  const { display } = xvfb;
  if (runtime) mkdirSync(runtime, { recursive: true, mode: 0o700 });
  else runtime = mkdtempSync(path.join(os.tmpdir(), "orvane-wayland-"));
  if (uid !== null) execFileSync("chown", [`${uid}:${uid}`, runtime]);
  const socket = "wayland-e2e";
  const env = { PATH: process.env.PATH, DISPLAY: display, XDG_RUNTIME_DIR: runtime, HOME: runtime };
  const asUser =
    uid === null ? [] : [`--reuid=${uid}`, `--regid=${uid}`, "--clear-groups", "weston"];
  const weston = spawn(
    uid === null ? "weston" : "setpriv",
    [
      ...asUser,
      "--backend=x11-backend.so",
      "--use-pixman",
      `--width=${width}`,
      `--height=${height}`,
      `--socket=${socket}`,
      "--idle-time=0",
      "--debug",
    ],
    { env, stdio: ["ignore", "ignore", "pipe"] },
  );
  const log = [];
  weston.stderr.on("data", (chunk) => log.push(chunk.toString()));
  for (let i = 0; i < 200 && !existsSync(path.join(runtime, socket)); i++) await sleep(50);
  if (!existsSync(path.join(runtime, socket))) {
    throw new Error(`weston did not start:\n${log.join("")}`);
  }
  const clientEnv = { WAYLAND_DISPLAY: socket, XDG_RUNTIME_DIR: runtime };
  return {
    display,
    /** What a client needs to reach the compositor (and nothing of the X display). */
    clientEnv,
    /** The compositor's scene graph, as its debug stream prints it. */
    async sceneGraph() {
      const { stdout } = await run("weston-debug", ["scene-graph"], {
        env: { ...env, ...clientEnv },
        timeout: 10000,
      });
      return stdout;
    },
    /** The top-level window titled `title`: its application id and its opaque rectangle. */
    async window(title) {
      const graph = await this.sceneGraph();
      const at = graph.indexOf(`top-level window '${title}' of `);
      if (at < 0) return null;
      const appId = graph.slice(at).match(/ of ([^,]*), /)[1];
      const opaque = graph.slice(at).match(/\[opaque: \((\d+), (\d+)\) -> \((\d+), (\d+)\)\]/);
      const [x0, y0, x1, y1] = opaque.slice(1).map(Number);
      return { appId, x0, y0, x1, y1 };
    },
    xdotool(...args) {
      execFileSync("xdotool", args.map(String), { env: { ...process.env, DISPLAY: display } });
    },
    /** Raw RGB pixels of a rectangle of what the compositor shows. */
    pixels(rect) {
      return captureRgb(display, rect);
    },
    async stop() {
      await stopChild(weston);
      await xvfb.stop();
    },
  };
}
