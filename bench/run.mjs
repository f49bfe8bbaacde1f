// Runs every benchmark figure against the application and its baseline, and prints one table.
// Started by scripts/bench.sh inside a private network namespace, with a display of its own.
//   node bench/run.mjs BUILD_DIR HELPERS_DIR DIST_DIR PAGE_SCRIPT
// BENCH_ONLY=group,... runs some of the figures: startup (start-up and memory), bridge, upload,
// pass (pass and save), idle (CPU while watching and while not), size; "page" stands for bridge,
// upload, pass and size. BENCH_IDLE_PASSES shortens the idle figures while working on them.
import { spawn, execFileSync } from "node:child_process";
import {
  mkdirSync,
  openSync,
  readFileSync,
  readdirSync,
  statSync,
  utimesSync,
  writeFileSync,
  closeSync,
  writeSync,
} from "node:fs";
import { randomBytes } from "node:crypto";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

const [buildDir, helpersDir, distDir, pageScriptFile] = process.argv
  .slice(2)
  .map((p) => path.resolve(p));
process.env.ZOR_APP_BINARY = path.join(buildDir, "zor_auto_uploader");
const { makeHome, makeSteamLibrary, startApp, appEnvironment } =
  await import("../e2e/harness/app.js");
const { startAutoUpload, logEntries } = await import("../e2e/harness/ui.js");
const { buildServer } = await import("../service/src/app.js");

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const groups = new Set(
  (process.env.BENCH_ONLY ?? "startup,bridge,upload,pass,idle,size")
    .split(",")
    .flatMap((group) => (group === "page" ? ["bridge", "upload", "pass", "size"] : [group])),
);
const SCAN_INTERVAL_MS = 12_000;
const IDLE_PASSES = Number(process.env.BENCH_IDLE_PASSES ?? 20);
const REPLAY_BYTES = 40 * 1024 * 1024;
const PASS_FILES = 10_000;
const display = process.env.DISPLAY;
const appBinary = process.env.ZOR_APP_BINARY;
const minimalBinary = path.join(helpersDir, "bench_minimal");
const probe = path.join(helpersDir, "frame_probe");
const work = path.join(os.tmpdir(), `orvane-bench-${process.pid}`);
mkdirSync(work, { recursive: true });

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const note = (text) => process.stderr.write(`bench: ${text}\n`);

// ---- the substitute service, in this process; every finished request is time-stamped
const finished = [];
const service = buildServer({
  env: {},
  log: (line) => finished.push({ at: Date.now(), line }),
  maxUploadBytes: 64 * 1024 * 1024,
});
await service.listen({ host: "127.0.0.1", port: 3000 });
async function uploadLanded(since, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const hit = finished.find(
      (f) => f.at >= since && f.line.startsWith("POST /api/process-replay"),
    );
    if (hit) return hit;
    await sleep(2);
  }
  throw new Error("the upload never reached the service");
}

// ---- process trees and their memory
function processTree(root) {
  const parent = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parent.set(Number(entry), Number(fields[1]));
    } catch {
      // gone meanwhile
    }
  }
  const members = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of parent) {
      if (members.has(ppid) && !members.has(pid)) {
        members.add(pid);
        grew = true;
      }
    }
  }
  return [...members];
}
function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}
/** Running, not ended and waiting to be reaped. */
function alive(pid) {
  try {
    return !/^\d+ \(.*\) [ZX]/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}
function pssKib(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const match = /^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      if (match) total += Number(match[1]);
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

const ticksPerSecond = Number(execFileSync("getconf", ["CLK_TCK"]).toString());
/** CPU milliseconds (user and system, all threads) each process has used so far. */
function cpuSample(pids) {
  const sample = new Map();
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      // utime, stime, and the same of children ended and waited for (fields 14 to 17).
      const ticks = [11, 12, 13, 14].reduce((sum, i) => sum + Number(fields[i]), 0);
      sample.set(pid, (ticks * 1000) / ticksPerSecond);
    } catch {
      // gone meanwhile
    }
  }
  return sample;
}
/** CPU milliseconds a process tree used between two samples; processes new since count whole. */
function cpuBetween(before, after) {
  let total = 0;
  for (const [pid, ms] of after) total += ms - (before.get(pid) ?? 0);
  return total;
}

function run(command, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (c) => (out += c));
    child.stderr.on("data", (c) => (err += c));
    child.on("exit", (code) =>
      code === 0
        ? resolve(out)
        : reject(new Error(`${command} failed: ${code} ${err.slice(-500)}`)),
    );
  });
}

// ---- homes: a player's machine with a Steam library and the game's replay folder
const appDirs = makeHome(path.join(path.basename(work), "app-"));
const replayFolder = makeSteamLibrary(appDirs);
const appEnv = appEnvironment(appDirs, display, { ZOR_AUTOMATION: undefined });
const minimalDirs = makeHome(path.join(path.basename(work), "min-"));
const minimalEnv = appEnvironment(minimalDirs, display, { ZOR_AUTOMATION: undefined });

// ---- 1 and 2: start-up and idle memory, interleaved runs of both programs
async function startupAndMemory() {
  const programs = [
    { name: "minimal", binary: minimalBinary, env: minimalEnv, drawn: [], pss: [] },
    { name: "app", binary: appBinary, env: appEnv, drawn: [], pss: [] },
  ];
  for (const program of programs) {
    program.reference = path.join(work, `${program.name}.frame`);
    // The first start warms the caches and gives the settled frame.
    await run(probe, ["capture", program.reference, "6", "--", program.binary], program.env);
  }
  for (let i = 0; i < RUNS; i++) {
    for (const program of programs) {
      const out = await run(
        probe,
        ["measure", program.reference, "20", "10", "--", program.binary],
        program.env,
      );
      const drawn = Number(/drawn_ms (\S+)/.exec(out)[1]);
      if (drawn < 0) throw new Error(`${program.name}: the settled frame never appeared`);
      program.drawn.push(drawn);
      program.pss.push(Number(/pss_kib (\d+)/.exec(out)[1]));
      note(`${program.name} run ${i + 1}: drawn ${drawn} ms, PSS ${program.pss.at(-1)} KiB`);
      program.processes = out.match(/^process .*$/gm);
    }
  }
  // Every frame of a few more starts: when the first one appears and whether any is light.
  for (const program of programs) {
    program.firstFrames = [];
    for (let i = 0; i < Math.min(RUNS, 3); i++) {
      const out = await run(probe, ["frames", "-", "8", "--", program.binary], program.env);
      program.firstFrames.push({
        first: Number(/first_frame_ms (\S+)/.exec(out)[1]),
        light: Number(/light_frames (\d+)/.exec(out)[1]),
      });
    }
    note(`${program.name} first frames: ${JSON.stringify(program.firstFrames)}`);
  }
  return programs;
}

// ---- 3: bridge round trips in the minimal program (a bare echo)
async function minimalBridge() {
  const script = path.join(work, "roundtrip.js");
  writeFileSync(
    script,
    `window.addEventListener("load", () => setTimeout(async () => {
       const handler = window.webkit.messageHandlers.bench;
       const message = JSON.stringify({ secret: "${"0".repeat(32)}",
         op: "file_exists", args: { path: "sync-ledger.json", baseDir: "AppLocalData" } });
       const call = async () => JSON.parse(String(await handler.postMessage(message)));
       const perCall = async (count) => {
         const started = performance.now();
         for (let i = 0; i < count; i++) await call();
         return (performance.now() - started) / count;
       };
       await perCall(100);
       const batches = [];
       for (let i = 0; i < ${RUNS}; i++) batches.push(await perCall(1000));
       handler.postMessage("result:" + JSON.stringify(batches));
     }, 1000));`,
  );
  const out = await run(minimalBinary, [], { ...minimalEnv, BENCH_PAGE_SCRIPT: script });
  return JSON.parse(out.trim());
}

// ---- the application under WebDriver, with the core modules injected into its page
async function withApp(task) {
  const app = await startApp({ dirs: appDirs, display, env: {} });
  try {
    const uiPid = processTree(app.driverProcess.pid).find((pid) =>
      comm(pid).startsWith("zor_auto"),
    );
    const tree = processTree(uiPid);
    // The bridge takes the shell's hand-off when its module loads: put the test build's copy
    // in place before the bench's own copy of the modules runs.
    await app.driver.executeScript(
      "Object.defineProperty(window, '__orvaneShell', { value: window.__orvaneTestShell, configurable: true });\n" +
        readFileSync(pageScriptFile, "utf8") +
        "\n;window.__bench = OrvaneBench; OrvaneBench.install();",
    );
    await app.driver.manage().setTimeouts({ script: 300_000 });
    return await task(app, tree);
  } finally {
    await app.stop();
  }
}
const inPage = (app, call, ...args) =>
  app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__bench.${call}(...Array.from(arguments).slice(0, -1)).then(done, (e) => done({ error: String(e) }));`,
    ...args,
  );

function writeLedger(records, dirs = appDirs) {
  mkdirSync(dirs.appData, { recursive: true });
  writeFileSync(dirs.ledger, JSON.stringify({ version: 1, initialized: true, records }, null, 2));
}

// ---- 4: one 40 MiB replay from settled to the service
function makeReplay(file) {
  const fd = openSync(file, "w");
  for (let written = 0; written < REPLAY_BYTES; written += 1 << 20)
    writeSync(fd, randomBytes(1 << 20));
  closeSync(fd);
  const settled = (Date.now() - 60_000) / 1000;
  utimesSync(file, settled, settled);
}

async function upload(app, tree) {
  const times = [];
  const growth = [];
  for (let i = 0; i < RUNS; i++) {
    writeLedger({});
    await sleep(500);
    const before = pssKib(tree);
    let peak = before;
    let polling = true;
    const poller = (async () => {
      while (polling) {
        peak = Math.max(peak, pssKib(tree));
        await sleep(20);
      }
    })();
    const since = Date.now();
    const pass = await inPage(app, "timePass", replayFolder);
    if (pass.error) throw new Error(pass.error);
    const landed = await uploadLanded(since);
    polling = false;
    await poller;
    if (!pass.log.some((e) => e.level === "ok")) throw new Error(JSON.stringify(pass.log));
    times.push(landed.at - pass.started);
    growth.push((peak - before) * 1024);
    note(
      `upload run ${i + 1}: ${times.at(-1)} ms, peak growth ${(growth.at(-1) / 2 ** 20).toFixed(1)} MiB`,
    );
  }
  return { times, growth };
}

async function curlUpload(file) {
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const since = Date.now();
    await run("sh", [
      "-c",
      `sha256sum "$0" >/dev/null && curl -sS -o /dev/null -F "file=@$0;type=application/octet-stream" http://127.0.0.1:3000/api/process-replay`,
      file,
    ]);
    times.push((await uploadLanded(since)).at - since);
  }
  return times;
}

// ---- 5 and 6: a pass over 10,000 recorded, unchanged replays; saving their ledger
function makeRecordedFolder(folder) {
  mkdirSync(folder, { recursive: true });
  const records = {};
  for (let i = 0; i < PASS_FILES; i++) {
    const name = `match-${String(i).padStart(5, "0")}.replay`;
    const file = path.join(folder, name);
    writeFileSync(file, "x".repeat(1 + (i % 97)));
    const seconds = 1_700_000_000 + i;
    utimesSync(file, seconds, seconds);
    records[name] = {
      digest: (i.toString(16) + "0".repeat(64)).slice(0, 64),
      recordedAt: seconds * 1000 + 5,
      note: "imported",
      size: statSync(file).size,
      modifiedAt: seconds * 1000,
    };
  }
  return records;
}

async function passAndSave(app) {
  const folder = path.join(path.dirname(replayFolder), "Demos-10k");
  writeLedger(makeRecordedFolder(folder));
  // A player's ledger has been left alone for more than the 2 s a stamp needs to vouch for it.
  await sleep(2_500);
  const passes = [];
  for (let i = 0; i < RUNS + 1; i++) {
    const pass = await inPage(app, "timePass", folder);
    if (pass.error || pass.log.length > 0) throw new Error(JSON.stringify(pass).slice(0, 500));
    if (i > 0) passes.push(pass.ms); // the first pass warms the caches
  }
  note(`pass steps: ${JSON.stringify(await inPage(app, "profilePass", folder))}`);
  note(`passes: ${passes.map((t) => t.toFixed(1)).join(" ")} ms`);
  const timed = await inPage(app, "timeSaves", RUNS);
  if (timed.error) throw new Error(timed.error);
  const saves = timed.saves;
  note(`first save after loading: ${timed.first.toFixed(2)} ms`);
  note(`saves, each after one handled replay: ${saves.map((t) => t.toFixed(2)).join(" ")} ms`);
  note(`of which the text: ${timed.texts.map((t) => t.toFixed(2)).join(" ")} ms`);
  note(`save steps: ${JSON.stringify(await inPage(app, "profileSave"))}`);
  const files = path.join(helpersDir, "bench_files");
  const statPass = Number(await run(files, ["stat", folder, String(RUNS)]));
  const copy = path.join(work, "plain-ledger.json");
  const plainWrite = Number(await run(files, ["write", copy, appDirs.ledger, String(RUNS)]));
  const durableWrite = Number(await run(files, ["durable", copy, appDirs.ledger, String(RUNS)]));
  note(
    `the same bytes replaced durably (temporary file, fsync, rename, folder fsync): ${durableWrite} ms`,
  );
  return { passes, saves, statPass, plainWrite, ledgerBytes: statSync(appDirs.ledger).size };
}

// ---- 7 and 8: CPU while watching 10,000 unchanged replays, and while not watching
const idleMs = IDLE_PASSES * SCAN_INTERVAL_MS;

/** Auto upload on over a folder of recorded replays: CPU of the passes that find nothing. */
async function idleWatching() {
  const dirs = makeHome(path.join(path.basename(work), "idle-"));
  const folder = makeSteamLibrary(dirs);
  writeLedger(makeRecordedFolder(folder), dirs);
  const app = await startApp({ dirs, display, env: {} });
  try {
    const uiPid = processTree(app.driverProcess.pid).find((pid) =>
      comm(pid).startsWith("zor_auto"),
    );
    await startAutoUpload(app);
    // The first pass reads and parses the ledger and lists the folder in full; the figure is
    // about the passes after it, whose timer ticks fall inside the window below.
    await sleep(SCAN_INTERVAL_MS / 2);
    const before = cpuSample(processTree(uiPid));
    const loop = run(path.join(helpersDir, "bench_files"), [
      "loop",
      folder,
      String(IDLE_PASSES),
      String(SCAN_INTERVAL_MS),
    ]);
    await sleep(idleMs);
    const after = cpuSample(processTree(uiPid));
    const looped = Number(await loop);
    const each = [...after].map(
      ([pid, ms]) => `${comm(pid)} ${(ms - (before.get(pid) ?? 0)).toFixed(0)} ms`,
    );
    note(`watching, CPU per process: ${each.join(", ")}; the loop: ${looped} ms`);
    const log = (await logEntries(app)).map((e) => `${e.level}: ${e.text}`);
    if (log.length !== 1) throw new Error(`the idle passes logged: ${log.join(" | ")}`);
    return { app: cpuBetween(before, after), loop: looped };
  } finally {
    await app.stop();
  }
}

/** The application with auto upload off and the minimal program, side by side, doing nothing. */
async function idleNotWatching() {
  const dirs = makeHome(path.join(path.basename(work), "still-"));
  makeSteamLibrary(dirs);
  const programs = [
    {
      name: "app",
      binary: appBinary,
      env: appEnvironment(dirs, display, { ZOR_AUTOMATION: undefined }),
    },
    { name: "minimal", binary: minimalBinary, env: minimalEnv },
  ].map((program) => ({
    ...program,
    child: spawn(program.binary, [], { env: program.env, stdio: "ignore" }),
  }));
  try {
    await sleep(10_000);
    for (const program of programs) program.before = cpuSample(processTree(program.child.pid));
    await sleep(idleMs);
    const used = {};
    for (const program of programs) {
      const after = cpuSample(processTree(program.child.pid));
      used[program.name] = cpuBetween(program.before, after);
      const each = [...after].map(
        ([pid, ms]) => `${comm(pid)} ${(ms - (program.before.get(pid) ?? 0)).toFixed(0)} ms`,
      );
      note(`${program.name} with nothing to do, CPU per process: ${each.join(", ")}`);
    }
    return used;
  } finally {
    // The web and network processes too, and wait for them: they write into the homes that are
    // removed at the end.
    const pids = programs.flatMap((program) => processTree(program.child.pid));
    for (const pid of pids) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // gone already
      }
    }
    for (let i = 0; i < 100 && pids.some(alive); i++) await sleep(50);
  }
}

// ---- the table
const rows = [];
const ratioRow = (figure, value, baseline, unit, goal, limit) => {
  const ratio = value / baseline;
  rows.push([
    figure,
    `${value.toFixed(unit === "ms" ? 1 : 0)} ${unit}`,
    `${baseline.toFixed(unit === "ms" ? 1 : 0)} ${unit}`,
    ratio.toFixed(2),
    goal,
    ratio <= limit ? "met" : "MISSED",
  ]);
};

if (groups.has("startup")) {
  const programs = await startupAndMemory();
  const [minimal, appRuns] = programs;
  ratioRow(
    "Start-up: exec to the settled frame (baseline: the minimal program, same web view settings)",
    median(appRuns.drawn),
    median(minimal.drawn),
    "ms",
    "ratio ≤ 1.05",
    1.05,
  );
  ratioRow(
    "Idle memory: PSS of all processes, 10 s after start",
    median(appRuns.pss) / 1024,
    median(minimal.pss) / 1024,
    "MiB",
    "ratio ≤ 1.05",
    1.05,
  );
  for (const program of programs) {
    const frames = median(program.firstFrames.map((f) => f.first));
    const light = program.firstFrames.reduce((sum, f) => sum + f.light, 0);
    rows.push([
      `First frame drawn (${program.name}); light frames before the interface`,
      `${frames.toFixed(1)} ms; ${light} light of ${program.firstFrames.length} starts`,
      "",
      "",
      "no light frame",
      light === 0 ? "met" : program.name === "app" ? "MISSED" : "(baseline)",
    ]);
  }
  note(`app processes: ${appRuns.processes.join("; ")}`);
  note(`minimal processes: ${minimal.processes.join("; ")}`);
}
if (groups.has("bridge") || groups.has("upload") || groups.has("pass")) {
  const bareTrips = groups.has("bridge") ? await minimalBridge() : null;
  let curlTimes = null;
  if (groups.has("upload")) {
    const replayFile = path.join(replayFolder, "bench-40MiB.replay");
    makeReplay(replayFile);
    curlTimes = await curlUpload(replayFile);
  }
  const measured = await withApp(async (app, tree) => {
    const result = {};
    if (groups.has("bridge")) {
      result.trips = await inPage(app, "bridgeRoundTrips", RUNS, 1000);
      note(
        `bridge steps (µs per call): ${JSON.stringify(await inPage(app, "profileBridge", 1000))}`,
      );
    }
    if (groups.has("upload")) result.uploads = await upload(app, tree);
    if (groups.has("pass")) Object.assign(result, await passAndSave(app));
    return result;
  });
  if (groups.has("bridge")) {
    ratioRow(
      "Bridge: file_exists round trip (baseline: a bare echo in the minimal program)",
      median(measured.trips) * 1000,
      median(bareTrips) * 1000,
      "µs",
      "ratio ≤ 1.1",
      1.1,
    );
  }
  if (groups.has("upload")) {
    ratioRow(
      "40 MiB replay: settled to the service having it",
      median(measured.uploads.times),
      median(curlTimes),
      "ms",
      "ratio ≤ 3",
      3,
    );
    const growth = median(measured.uploads.growth);
    rows.push([
      "40 MiB replay: peak memory growth",
      `${(growth / 2 ** 20).toFixed(1)} MiB`,
      `${(REPLAY_BYTES / 2 ** 20).toFixed(0)} MiB replay`,
      (growth / REPLAY_BYTES).toFixed(2),
      "≤ 3× the replay",
      growth <= 3 * REPLAY_BYTES ? "met" : "MISSED",
    ]);
  }
  if (groups.has("pass")) {
    ratioRow(
      `Pass over ${PASS_FILES.toLocaleString("en")} recorded, unchanged replays (baseline: list and stat)`,
      median(measured.passes),
      measured.statPass,
      "ms",
      "ratio ≤ 4",
      4,
    );
    ratioRow(
      `Saving a ledger of ${PASS_FILES.toLocaleString("en")} records (${(measured.ledgerBytes / 1024).toFixed(0)} KiB; baseline: one plain write)`,
      median(measured.saves),
      measured.plainWrite,
      "ms",
      "ratio ≤ 5",
      5,
    );
  }
}
if (groups.has("idle")) {
  const watching = await idleWatching();
  ratioRow(
    `Watching ${PASS_FILES.toLocaleString("en")} unchanged replays: CPU of all processes over ${IDLE_PASSES} passes (baseline: a loop listing and stating them every 12 s)`,
    watching.app,
    watching.loop,
    "ms",
    "ratio ≤ 4",
    4,
  );
  const still = await idleNotWatching();
  ratioRow(
    `Auto upload off: CPU of all processes over ${idleMs / 1000} s (baseline: the minimal program)`,
    still.app,
    still.minimal,
    "ms",
    "the same (ratio ≤ 1.1)",
    1.1,
  );
}
if (groups.has("size")) {
  const script = readdirSync(path.join(distDir, "assets")).find((f) => f.endsWith(".js"));
  const scriptBytes = statSync(path.join(distDir, "assets", script)).size;
  rows.push([
    "Interface script size",
    `${scriptBytes.toLocaleString("en")} B`,
    "215,097 B",
    (scriptBytes / 215097).toFixed(2),
    "≤ 40 KiB raw",
    scriptBytes <= 40 * 1024 ? "met" : "MISSED",
  ]);
}

await service.close();
execFileSync("rm", ["-rf", work]);

const header = [
  "Figure",
  "Application (median)",
  "Baseline, same run (median)",
  "Ratio",
  "Goal",
  "",
];
console.log(
  `\nMedians of ${RUNS} runs; ${os.cpus().length} CPUs (${os.cpus()[0].model}), ${(os.totalmem() / 2 ** 30).toFixed(1)} GiB memory\n`,
);
console.log(`| ${header.join(" | ")} |`);
console.log(`|${header.map(() => "---").join("|")}|`);
for (const row of rows) console.log(`| ${row.join(" | ")} |`);
