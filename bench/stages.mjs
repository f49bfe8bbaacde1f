// Takes one start of a program apart, from outside: exec, the display opened, the context thread,
// the network and web processes started, the window's first frame, the interface's first frame
// and the settled frame. System calls come from strace (a few kinds only; tracing slows the
// program a little, so read the stages against each other and against the minimal program traced
// the same way), frames from frame_probe's record of the X screen.
//   node bench/stages.mjs FRAME_PROBE SECONDS -- PROGRAM [ARGS...]
// Prints one line per stage, in ms after exec. Not part of scripts/bench.sh.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";

const [probe, seconds, separator, ...program] = process.argv.slice(2);
if (!probe || separator !== "--" || program.length === 0) {
  console.error("usage: node bench/stages.mjs FRAME_PROBE SECONDS -- PROGRAM [ARGS...]");
  process.exit(2);
}
const dir = mkdtempSync(path.join(os.tmpdir(), "stages-"));
const trace = path.join(dir, "trace");
const child = spawn(
  probe,
  [
    "frames",
    dir,
    seconds,
    "--",
    "strace",
    "-f",
    "-ttt",
    "-e",
    "trace=execve,connect,prctl",
    "-o",
    trace,
    ...program,
  ],
  { stdio: ["ignore", "pipe", "inherit"] },
);
// The program's helpers may hold the pipe open after the probe has ended them: wait for the
// probe's own exit, not for the pipe to close.
let stdout = "";
child.stdout.on("data", (chunk) => (stdout += chunk));
const status = await new Promise((resolve) => child.on("exit", resolve));
if (status !== 0) throw new Error(`frame_probe failed: ${status}`);
const result = { stdout };
const started = Number(/started_unix_ms (\S+)/.exec(result.stdout)[1]);
const at = (unixSeconds) => Number(unixSeconds) * 1000 - started;

// ---- system calls
const stages = [];
const lines = readFileSync(trace, "utf8").split("\n");
const first = (pattern) => lines.find((line) => pattern.test(line));
const stamp = (line) => (line ? at(line.split(" ")[1]) : NaN);
const mainExec = first(/ execve\(/);
stages.push(["exec (strace's child)", stamp(mainExec)]);
stages.push(["display connection opened", stamp(first(/connect\(.*X11-unix/))]);
const context = first(/prctl\(PR_SET_NAME, "gen-context"/);
if (context) {
  const tid = context.split(" ")[0];
  stages.push(["context thread started", stamp(context)]);
  stages.push(["context thread ended", stamp(first(new RegExp(`^${tid} \\S+ \\+\\+\\+ exited`)))]);
}
stages.push(["network process exec", stamp(first(/execve\("[^"]*WebKitNetworkProcess"/))]);
stages.push(["web process exec", stamp(first(/execve\("[^"]*WebKitWebProcess"/))]);

// ---- frames: the first one drawn, the first with more than one colour, the last change
const frames = readdirSync(dir)
  .filter((name) => name.startsWith("frame-"))
  .sort()
  .map((name) => ({ ms: Number(/-(\d+)\.bgra$/.exec(name)[1]), file: path.join(dir, name) }));
const plain = (file) => {
  const pixels = new Uint32Array(readFileSync(file).buffer.slice(0));
  const counts = new Map();
  for (const p of pixels) counts.set(p & 0xffffff, (counts.get(p & 0xffffff) ?? 0) + 1);
  return Math.max(...counts.values()) / pixels.length > 0.999;
};
stages.push(["first frame (the window)", frames[0]?.ms ?? NaN]);
stages.push(["first frame of the page", frames.find((f) => !plain(f.file))?.ms ?? NaN]);
stages.push(["last change (settled frame)", frames.at(-1)?.ms ?? NaN]);
const light = /light_frames (\d+)/.exec(result.stdout)[1];

for (const [stage, ms] of stages)
  console.log(`${stage.padEnd(30)} ${ms.toFixed(0).padStart(6)} ms`);
console.log(`${"light frames".padEnd(30)} ${light.padStart(6)}`);
rmSync(dir, { recursive: true });
process.exit(0);
