// Starts the real executable under WebKitWebDriver with a throw-away home, and drives it.
import { spawn, execFileSync } from "node:child_process";
import {
  chmodSync,
  copyFileSync,
  mkdtempSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Builder, By, until } from "selenium-webdriver";
import { appBinary, artifactsDir } from "./paths.js";

export { By, until };

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

/** A temporary home with the XDG folders inside it (or, with `at`, that folder as the home). */
export function makeHome(prefix = "orvane-e2e-", { at } = {}) {
  const home = at ?? mkdtempSync(path.join(os.tmpdir(), prefix));
  const dirs = {
    home,
    data: path.join(home, ".local", "share"),
    cache: path.join(home, ".cache"),
    config: path.join(home, ".config"),
  };
  for (const dir of [dirs.data, dirs.cache, dirs.config]) mkdirSync(dir, { recursive: true });
  dirs.appData = path.join(dirs.data, "com.zadivezodadodor.app");
  dirs.ledger = path.join(dirs.appData, "sync-ledger.json");
  // The test build records the addresses it would open here instead of starting a browser.
  dirs.openedUrls = path.join(home, "opened-urls.txt");
  return dirs;
}

/**
 * Lays out a Steam library with the game's Proton prefix and answers the replay folder.
 * `root` defaults to the default library inside the home.
 */
export function makeSteamLibrary(dirs, root = path.join(dirs.data, "Steam")) {
  const listFile = path.join(dirs.data, "Steam", "steamapps", "libraryfolders.vdf");
  mkdirSync(path.dirname(listFile), { recursive: true });
  writeFileSync(
    listFile,
    `"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"${root}"\n\t\t"label"\t\t""\n\t}\n}\n`,
  );
  const replays = path.join(
    root,
    "steamapps/compatdata/3300770/pfx/drive_c/users/steamuser/AppData/Local/Zor/Saved/Demos",
  );
  mkdirSync(replays, { recursive: true });
  return replays;
}

export function appEnvironment(dirs, display, extra = {}) {
  const env = {
    PATH: process.env.PATH,
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_CONFIG_HOME: dirs.config,
    XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR ?? os.tmpdir(),
    DISPLAY: display,
    NO_AT_BRIDGE: "1",
    DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent",
    ZOR_AUTOMATION: "1",
    ZOR_TEST_OPENED_URLS: dirs.openedUrls,
    ...extra,
  };
  for (const key of Object.keys(env)) if (env[key] === undefined) delete env[key];
  return env;
}

/** Applications started and not yet stopped; the shared afterEach hook reports and stops them. */
export const liveApps = new Set();

function childPids(pid) {
  const pids = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      const text = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
      if (text) pids.push(...text.split(/\s+/).map(Number));
    }
  } catch {
    // the process is gone
  }
  return pids;
}

/**
 * Every live process below `pid`, depth first, with its command name (as the kernel shortens it).
 * Ended children waiting to be reaped are left out.
 */
export function descendants(pid) {
  const found = [];
  for (const child of childPids(pid)) {
    if (!isAlive(child)) continue;
    let comm = "";
    try {
      comm = readFileSync(`/proc/${child}/comm`, "utf8").trim();
    } catch {
      continue; // gone meanwhile
    }
    found.push({ pid: child, parent: pid, comm }, ...descendants(child));
  }
  return found;
}

function isAlive(pid) {
  try {
    // A killed child stays a zombie until the driver reaps it; that counts as gone.
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return !/^\d+ \(.*\) [ZX]/.test(stat);
  } catch {
    return false;
  }
}

export class RunningApp {
  constructor(driver, driverProcess, dirs, output, binary) {
    this.driver = driver;
    this.driverProcess = driverProcess;
    this.dirs = dirs;
    this.output = output;
    // The driver's child, or further down when the driver runs inside a session; the kernel keeps
    // 15 characters of a command name.
    const comm = path.basename(binary).slice(0, 15);
    this.appPid = descendants(driverProcess.pid).find((p) => p.comm === comm)?.pid ?? null;
    // The web engine's own processes, filled in once the page is up.
    this.helperPids = [];
    liveApps.add(this);
  }

  /** Whether the application process (not the driver) still runs. */
  alive() {
    return this.appPid !== null && isAlive(this.appPid);
  }

  /**
   * Ends the application at once, as a crash or power cut would, then the driver. Waits a while
   * for its web and network processes to notice and go, so a restart does not meet them.
   */
  async kill() {
    if (this.appPid !== null) {
      const helpers = [...new Set([...this.helperPids, ...childPids(this.appPid)])];
      try {
        process.kill(this.appPid, "SIGKILL");
      } catch {
        // already gone
      }
      for (let i = 0; i < 100 && isAlive(this.appPid); i++) await sleep(20);
      for (let i = 0; i < 250 && helpers.some(isAlive); i++) await sleep(20);
    }
    await this.stop();
  }

  /** Calls a native operation through the page's bridge, as the interface does. */
  async native(service, op, args = {}) {
    return this.driver.executeAsyncScript(
      `const [service, op, args, done] = arguments;
       const shell = window.__orvaneTestShell;
       const message = service === null
         ? { secret: shell.secret, command: op, args }
         : { secret: shell.secret, service, op, args };
       window.webkit.messageHandlers.orvane.postMessage(JSON.stringify(message))
         .then((reply) => done(JSON.parse(reply)), (error) => done({ ok: false, error: "postMessage: " + error }));`,
      service,
      op,
      args,
    );
  }

  async command(name, args = {}) {
    return this.native(null, name, args);
  }

  /** Saves the view's snapshot as an artifact; answers its file, or null when none came. */
  async screenshot(name) {
    mkdirSync(artifactsDir, { recursive: true });
    const file = path.join(artifactsDir, `${name}.png`);
    // The driver's snapshot was once seen never to answer on a first start; an artifact must
    // not hold a test until its time-out.
    const shot = await Promise.race([this.driver.takeScreenshot(), sleep(15000).then(() => null)]);
    if (shot === null) {
      process.stderr.write(`no snapshot within 15 s for ${name}\n`);
      return null;
    }
    writeFileSync(file, Buffer.from(shot, "base64"));
    return file;
  }

  async stop() {
    liveApps.delete(this);
    try {
      // A dead application can leave the driver waiting; do not wait for it for long.
      await Promise.race([this.driver.quit(), sleep(5000)]);
    } catch {
      // the window may already be gone
    }
    endDriver(this.driverProcess);
    await new Promise((resolve) => {
      if (this.driverProcess.exitCode !== null) return resolve();
      this.driverProcess.once("exit", resolve);
      setTimeout(resolve, 3000);
    });
    // Never leave a window behind for the next test, whatever the driver did.
    if (this.alive()) {
      try {
        process.kill(this.appPid, "SIGKILL");
      } catch {
        // gone meanwhile
      }
    }
  }
}

/**
 * Ends the driver. Inside a desktop session it is the namespace's first process that must go:
 * that takes everything the session started with it (the wrapper outside ignores SIGTERM, and
 * the change of user cleared any parent-death signal).
 */
function endDriver(driverProcess) {
  if (!driverProcess.inSession) return driverProcess.kill("SIGTERM");
  for (const pid of childPids(driverProcess.pid)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // gone meanwhile
    }
  }
}

/** An ordinary user's id, for runs that must not be root. */
export const UNPRIVILEGED_UID = 65534;

/**
 * Starts WebKitWebDriver, which starts the application, and opens a session on it. With `uid`,
 * both run as that user, who is given the temporary home and a runtime folder inside it; with a
 * `session` (harness/desktop-session.js) as well, they run inside that user's desktop session.
 */
export async function startApp({ dirs, display, env = {}, uid = null, session = null }) {
  const port = await freePort();
  const output = [];
  const driverArgs = [`--port=${port}`, "--host=127.0.0.1"];
  let command = "WebKitWebDriver";
  let args = driverArgs;
  let binary = appBinary;
  if (uid !== null) {
    // The checkout may lie below a folder that user cannot enter (root's home, for instance).
    binary = path.join(dirs.home, "zor_auto_uploader");
    copyFileSync(appBinary, binary);
    chmodSync(binary, 0o755);
    const runtime = path.join(dirs.home, "run");
    mkdirSync(runtime, { recursive: true });
    chmodSync(runtime, 0o700);
    execFileSync("chown", ["-R", `${uid}:${uid}`, dirs.home]);
    env = { XDG_RUNTIME_DIR: runtime, ...env };
    const asUser = [`--reuid=${uid}`, `--regid=${uid}`, "--clear-groups"];
    const inner = session?.inner ?? [];
    [command, ...args] = [...(session?.outer ?? []), "setpriv", ...asUser, ...inner];
    args.push("WebKitWebDriver", ...driverArgs);
  }
  const driverProcess = spawn(command, args, {
    env: appEnvironment(dirs, display, env),
    stdio: ["ignore", "pipe", "pipe"],
  });
  driverProcess.inSession = session !== null;
  driverProcess.stdout.on("data", (chunk) => output.push(chunk.toString()));
  driverProcess.stderr.on("data", (chunk) => output.push(chunk.toString()));
  for (let i = 0; i < 100; i++) {
    try {
      const response = await fetch(`http://127.0.0.1:${port}/status`);
      if (response.ok) break;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  const capabilities = {
    browserName: "Orvane - AutoUploader",
    "webkitgtk:browserOptions": { binary, args: [] },
  };
  // A window that never comes up would otherwise leave the session request waiting for good.
  let timer;
  const driver = await Promise.race([
    new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(capabilities).build(),
    new Promise((_, reject) => {
      timer = setTimeout(() => {
        endDriver(driverProcess);
        reject(new Error(`no WebDriver session within 30 s; driver said:\n${output.join("")}`));
      }, 30000);
    }),
  ]).finally(() => clearTimeout(timer));
  const app = new RunningApp(driver, driverProcess, dirs, output, binary);
  await driver.wait(until.elementLocated(By.css("#root > *")), 20000);
  if (app.appPid !== null) app.helperPids = childPids(app.appPid);
  return app;
}

/** Runs the executable directly (no WebDriver), for start-up failure checks. */
export function runDirect(env, timeoutMs = 20000) {
  try {
    const stdout = execFileSync(appBinary, [], { env, timeout: timeoutMs, stdio: "pipe" });
    return { status: 0, stdout: stdout.toString(), stderr: "" };
  } catch (error) {
    return {
      status: error.status,
      stdout: error.stdout?.toString() ?? "",
      stderr: error.stderr?.toString() ?? "",
    };
  }
}

/**
 * Starts the executable directly, without WebDriver (whose session ends when the page's process
 * dies), and collects its output. The window is then watched and operated on the screen.
 */
export function launchDirect(env) {
  const child = spawn(appBinary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  const output = [];
  child.stdout.on("data", (chunk) => output.push(chunk.toString()));
  child.stderr.on("data", (chunk) => output.push(chunk.toString()));
  return {
    appPid: child.pid,
    output,
    alive: () => isAlive(child.pid),
    async stop() {
      const exited = new Promise((resolve) => child.once("exit", resolve));
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGKILL");
      await Promise.race([exited, sleep(5000)]);
    },
  };
}
