import { afterEach, describe, expect, inject, test } from "vitest";
import { realpathSync } from "node:fs";
import { appEnvironment, makeHome, makeSteamLibrary, runDirect, startApp } from "../harness/app.js";

const display = inject("display");
let app;

afterEach(async () => {
  await app?.stop();
  app = undefined;
});

describe("the native shell", () => {
  test("opens the main window on the embedded document, in a secure context", async () => {
    const dirs = makeHome();
    app = await startApp({ dirs, display });
    const { driver } = app;
    expect(await driver.getTitle()).toBe("Orvane - AutoUploader");
    const page = await driver.executeScript(`return {
      url: location.href,
      secure: window.isSecureContext,
      subtle: typeof crypto.subtle?.digest,
      width: window.innerWidth,
      height: window.innerHeight,
      nativeGlobals: Object.keys(window).filter((k) => /native|invoke|ipc/i.test(k)),
    }`);
    expect(page.url).toBe("orvane://localhost/index.html");
    expect(page.secure).toBe(true);
    expect(page.subtle).toBe("function");
    expect([page.width, page.height]).toEqual([1080, 700]);
    expect(page.nativeGlobals).toEqual([]);
    await app.screenshot("shell-first-window");
  });

  test("bridge calls round-trip; unknown commands and ungranted operations are refused by name", async () => {
    const dirs = makeHome();
    app = await startApp({ dirs, display });
    expect(await app.native("path", "join_path", { paths: ["/a", "b", "c.replay"] })).toEqual({
      ok: true,
      value: "/a/b/c.replay",
    });
    const cases = [
      [null, "zor_demos_folder ", "Command zor_demos_folder  not found"],
      [null, "Zor_demos_folder", "Command Zor_demos_folder not found"],
      ["fs", "remove", "Command remove not allowed by ACL"],
    ];
    for (const [service, op, error] of cases) {
      expect(await app.native(service, op, { path: dirs.appData })).toEqual({ ok: false, error });
    }
    // A page message without the per-run secret gets no grant at all.
    const forged = await app.driver.executeAsyncScript(`const done = arguments[0];
      window.webkit.messageHandlers.orvane
        .postMessage(JSON.stringify({ service: "path", op: "join_path", args: { paths: ["a"] } }))
        .then((r) => done(JSON.parse(r)));`);
    expect(forged).toEqual({ ok: false, error: "Command join_path not allowed by ACL" });
  });

  test("zor_demos_folder answers the replay folder of the Steam library in the home", async () => {
    const dirs = makeHome();
    const replays = makeSteamLibrary(dirs);
    app = await startApp({ dirs, display });
    const reply = await app.command("zor_demos_folder", { ignored: true });
    expect(reply).toEqual({ ok: true, value: realpathSync(replays) });
  });

  test("local storage survives a restart of the application", async () => {
    const dirs = makeHome();
    app = await startApp({ dirs, display });
    await app.driver.executeScript(`localStorage.setItem("e2e-probe", "kept")`);
    await app.stop();
    app = await startApp({ dirs, display });
    expect(await app.driver.executeScript(`return localStorage.getItem("e2e-probe")`)).toBe("kept");
  });
});

describe("start-up failures", () => {
  test("without a display the process ends with status 101 and one line on standard error", () => {
    const dirs = makeHome();
    const env = appEnvironment(dirs, undefined, { ZOR_AUTOMATION: undefined });
    delete env.DISPLAY;
    delete env.ZOR_AUTOMATION;
    const result = runDirect(env);
    expect(result.status).toBe(101);
    expect(result.stderr.trim().split("\n")).toHaveLength(1);
    expect(result.stderr).toMatch(/error while running application/);
  });
});
