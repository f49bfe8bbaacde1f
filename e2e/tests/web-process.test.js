// The web process: sandboxed where the system allows it, and replaced when it ends under the
// window.
import { afterEach, beforeEach, describe, expect, inject, test } from "vitest";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  appEnvironment,
  descendants,
  launchDirect,
  makeHome,
  makeSteamLibrary,
  startApp,
  UNPRIVILEGED_UID,
} from "../harness/app.js";
import { desktopSession } from "../harness/desktop-session.js";
import { service, UPLOAD_PATH, waitFor } from "../harness/service.js";
import {
  clickButton,
  startAutoUpload,
  storedSession,
  submitEmailForm,
  waitForFolder,
  waitForPanes,
  waitForSignedIn,
} from "../harness/ui.js";
import { artifactsDir } from "../harness/paths.js";
import { xdotool } from "../harness/pointer.js";
import { writeReplay } from "../harness/replays.js";
import { signInDrawn } from "../harness/screen.js";

const display = inject("display");
const WEB_PROCESS = "WebKitWebProces"; // the kernel keeps 15 characters of a command name
const NO_SANDBOX = /^the web process runs without a sandbox \((.+)\)$/;
const GAVE_UP = /^the interface's web process .* not reloading it again$/;

beforeEach(async () => {
  await service.reset();
});

/** `comm` runs below the application under bubblewrap, in `namespaces` of its own. */
function expectUnderBubblewrap(app, comm, namespaces = ["pid", "net", "mnt"]) {
  const tree = descendants(app.appPid);
  const found = tree.find((p) => p.comm === comm);
  expect(found, `${comm} below the application`).toBeDefined();
  const chain = [];
  for (let p = found; p && p.parent !== app.appPid; p = tree.find((q) => q.pid === p.parent)) {
    chain.push(tree.find((q) => q.pid === p.parent)?.comm);
  }
  expect(chain).toContain("bwrap");
  for (const ns of namespaces) {
    expect(readlinkSync(`/proc/${found.pid}/ns/${ns}`), ns).not.toBe(
      readlinkSync(`/proc/${app.appPid}/ns/${ns}`),
    );
  }
}

function webProcesses(app) {
  return descendants(app.appPid).filter((p) => p.comm === WEB_PROCESS);
}

/** Lines the application wrote to standard error (the driver passes them on). */
function linesMatching(app, pattern) {
  return app.output
    .join("")
    .split("\n")
    .filter((line) => pattern.test(line));
}

/** Everything the interface needs from the engine, exercised once: storage, bytes, the bridge. */
async function expectWorkingInterface(app, folder) {
  await waitForPanes(app);
  expect(await waitForFolder(app)).toBe(folder);
  await app.driver.executeScript(`localStorage.setItem("e2e-probe", "kept")`);
  expect(await app.driver.executeScript(`return localStorage.getItem("e2e-probe")`)).toBe("kept");
  const replay = writeReplay(folder, "probe.replay");
  const read = await app.driver.executeAsyncScript(
    `const [path, done] = arguments;
     const shell = window.__orvaneTestShell;
     window.webkit.messageHandlers.orvane
       .postMessage(JSON.stringify({ secret: shell.secret, service: "fs", op: "read_file_bytes", args: { path } }))
       .then((reply) => fetch(shell.bytesBase + "/get/" + JSON.parse(reply).bytes))
       .then((response) => response.arrayBuffer())
       .then((bytes) => done(bytes.byteLength), (error) => done(String(error)));`,
    replay.path,
  );
  expect(read).toBe(replay.size);
}

describe("the web process sandbox", () => {
  test("for an ordinary user the web process runs under bubblewrap in namespaces of its own", async () => {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const app = await startApp({
      dirs,
      display,
      uid: UNPRIVILEGED_UID,
      env: { DBUS_SESSION_BUS_ADDRESS: undefined },
    });
    await expectWorkingInterface(app, folder);
    expectUnderBubblewrap(app, WEB_PROCESS);
    expect(linesMatching(app, NO_SANDBOX)).toEqual([]);
  });

  test("in an ordinary user's desktop session it is sandboxed, and sign-in, keyring, folder search, upload and the accessibility tree all work", async () => {
    await service.config({ confirm_emails: false });
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const session = desktopSession(dirs, UNPRIVILEGED_UID);
    const replay = writeReplay(folder, "desktop.replay");
    // Accessibility on, as on a desktop.
    const env = { NO_AT_BRIDGE: undefined };
    const app = await startApp({ dirs, display, uid: UNPRIVILEGED_UID, session, env });
    expect(linesMatching(app, NO_SANDBOX)).toEqual([]);
    expectUnderBubblewrap(app, WEB_PROCESS);
    // The session bus is reached through the engine's filtering proxy, itself sandboxed (the
    // engine leaves it in the application's network namespace).
    expectUnderBubblewrap(app, "xdg-dbus-proxy", ["pid", "mnt"]);

    await waitForPanes(app);
    expect(await waitForFolder(app)).toBe(folder);
    const email = "desktop.player@example.com";
    await clickButton(app, "Need an account? Sign up");
    await submitEmailForm(app, email, "correct horse 1");
    await waitForSignedIn(app, email);
    // The keyring on that bus holds the session, and local storage does not.
    const kept = JSON.parse(await session.secretTool("lookup", "item", "session"));
    expect(kept).toMatchObject({ email, accessToken: expect.any(String) });
    expect(await storedSession(app)).toBeNull();

    await startAutoUpload(app, { sendExisting: true });
    await waitFor(async () => (await service.replays()).some((r) => r.sha256 === replay.sha256), {
      what: "the upload from the sandboxed interface",
    });

    // A screen reader's view of the window: the frame, the panes' headings and controls.
    const tree = (await session.accessibilityTree(app.appPid)).map((line) => line.trim());
    for (const node of [
      "frame: Orvane - AutoUploader",
      "heading: Signed in",
      "heading: Replay folder",
      "push button: Sign out",
      "push button: Stop auto upload",
      "check box: Also send replays that were already on disk",
    ])
      expect(tree).toContain(node);
    expect(existsSync("/.flatpak-info")).toBe(false);
  });

  test.each([
    ["as root", null, {}, /^running as root, /],
    [
      "without bubblewrap",
      UNPRIVILEGED_UID,
      { ZOR_TEST_SANDBOX_BWRAP: "/nonexistent/bwrap" },
      /^\/nonexistent\/bwrap is missing$/,
    ],
    [
      "when the engine is told to leave it off",
      UNPRIVILEGED_UID,
      { WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: "1" },
      /^WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set$/,
    ],
    [
      "where the engine's D-Bus proxy cannot be sandboxed",
      UNPRIVILEGED_UID,
      { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent" },
      /^bubblewrap cannot hold the engine's D-Bus proxy: /,
    ],
  ])("%s the application works without it and says why in one line", async (_, uid, env, why) => {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const app = await startApp({ dirs, display, uid, env });
    await expectWorkingInterface(app, folder);
    const tree = descendants(app.appPid);
    expect(tree.map((p) => p.comm)).not.toContain("bwrap");
    expect(tree.find((p) => p.comm === WEB_PROCESS)?.parent).toBe(app.appPid);
    const lines = linesMatching(app, NO_SANDBOX);
    expect(lines).toHaveLength(1);
    expect(lines[0].match(NO_SANDBOX)[1]).toMatch(why);
  });
});

describe("the web process ending under the window", () => {
  // The driver ends its session when the page's process dies, so these runs go without it: the
  // window is watched on the screen and operated with the real keyboard.
  const TAB_STOPS_TO_START = 9; // the Steam button ... the checkbox, then "Start auto upload"
  let app;

  afterEach(async () => {
    await app?.stop();
    app = undefined;
  });

  function launch(dirs) {
    app = launchDirect(appEnvironment(dirs, display, { ZOR_AUTOMATION: undefined }));
    return app;
  }

  /** Kills the current web process and waits for the engine to start a new one. */
  async function killWebProcess() {
    const [old] = webProcesses(app);
    process.kill(old.pid, "SIGKILL");
    return waitFor(() => webProcesses(app).find((p) => p.pid !== old.pid), {
      timeout: 30000,
      what: "a new web process",
    });
  }

  /** Waits for a new web process to show the interface again. */
  async function waitForInterface(what) {
    try {
      await waitFor(() => signInDrawn(display), { timeout: 30000, what });
    } catch (error) {
      mkdirSync(artifactsDir, { recursive: true });
      const shot = `${artifactsDir}/web-process-not-redrawn.png`;
      execFileSync("import", ["-display", display, "-window", "root", shot]);
      throw error;
    }
  }

  async function startAutoUploadByKeyboard() {
    xdotool(display, "mousemove", 700, 650);
    for (let i = 0; i < TAB_STOPS_TO_START; i++) {
      xdotool(display, "key", "Tab");
      await sleep(100);
    }
    xdotool(display, "key", "Return");
    await sleep(1000);
  }

  /** Whether another process could take the ledger's lock now. */
  function lockIsFree(dirs) {
    const lock = path.join(dirs.appData, "sync-ledger.lock");
    return spawnSync("flock", ["--nonblock", lock, "true"]).status === 0;
  }

  test("the interface comes back on screen, and auto upload can be started and uploads", async () => {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    launch(dirs);
    await waitForInterface("the interface");

    await killWebProcess();
    // The old frame stays up for a moment: judge the screen once the engine has let it go.
    await sleep(2000);
    await waitForInterface("the interface drawn again");
    await startAutoUploadByKeyboard();
    const replay = writeReplay(folder, "after-crash.replay");
    await waitFor(async () => (await service.replays()).some((r) => r.sha256 === replay.sha256), {
      timeout: 60000,
      what: "the upload after the reload",
    });
  });

  test("a web process that keeps ending is reloaded a few times, then left with one line and nothing it held", async () => {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    // A ledger from an earlier run, so the first pass goes straight to an upload.
    mkdirSync(dirs.appData, { recursive: true });
    writeFileSync(dirs.ledger, JSON.stringify({ version: 1, initialized: true, records: {} }));
    launch(dirs);
    await waitForInterface("the interface");
    for (let i = 0; i < 3; i++) {
      await killWebProcess();
      await sleep(2000);
      await waitForInterface(`the interface after ${i + 1} reloads`);
    }
    expect(linesMatching(app, GAVE_UP)).toEqual([]);

    // The last page is in a pass, holding the ledger's lock, when its process ends.
    await service.faults({ path: UPLOAD_PATH, action: "hang", times: 0 });
    writeReplay(folder, "held.replay");
    await startAutoUploadByKeyboard();
    await waitFor(async () => (await service.uploads()).length > 0, {
      what: "the upload the pass waits for",
    });
    expect(lockIsFree(dirs)).toBe(false);

    const [last] = webProcesses(app);
    process.kill(last.pid, "SIGKILL");
    await waitFor(() => linesMatching(app, GAVE_UP).length === 1, {
      timeout: 10000,
      what: "the line saying the interface is not reloaded again",
    });
    await sleep(3000);
    expect(webProcesses(app).filter((p) => p.pid !== last.pid)).toEqual([]);
    expect(linesMatching(app, GAVE_UP)).toHaveLength(1);
    expect(app.alive()).toBe(true);
    // No page will ever close what the last one held: another window's passes can go on.
    expect(lockIsFree(dirs)).toBe(true);
  });
});
