// The replay folder as the pane finds it: missing, out of bounds, vanishing; and two copies.
import { beforeEach, describe, expect, inject, test } from "vitest";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { makeHome, makeSteamLibrary, startApp } from "../harness/app.js";
import { writeReplay } from "../harness/replays.js";
import { service, uploadNames, waitFor } from "../harness/service.js";
import { logEntries, snapshot, startAutoUpload, waitForFolder, waitForLog } from "../harness/ui.js";

const display = inject("display");

beforeEach(async () => {
  await service.reset();
});

describe("finding the folder", () => {
  test("without a Steam library the pane says so and both controls stay off", async () => {
    const dirs = makeHome();
    const app = await startApp({ dirs, display });
    const view = await waitFor(
      async () => {
        const seen = await snapshot(app);
        return seen.folder?.lede.startsWith("Could not find") && seen;
      },
      { what: "the not-found text" },
    );
    expect(view.folder).toMatchObject({
      lede: "Could not find Zor's replay folder. On Linux the game runs under Proton; install Zor through Steam (app 3300770) and restart this app.",
      path: null,
      field: "",
      box: { checked: false, disabled: true },
      button: { text: "Start auto upload", disabled: true },
    });
    const placeholder = await app.driver.executeScript(
      `return document.querySelector(".pane-folder input[type=text]").placeholder`,
    );
    expect(placeholder).toBe("%LOCALAPPDATA%\\Zor\\Saved\\Demos");
  });

  test("a library outside the permitted places is shown, and each pass is refused", async () => {
    const root = mkdtempSync("/opt/orvane-e2e-");
    try {
      const dirs = makeHome();
      const folder = makeSteamLibrary(dirs, root);
      writeReplay(folder, "unreachable.replay");
      const app = await startApp({ dirs, display });
      expect(await waitForFolder(app)).toBe(folder);
      await startAutoUpload(app);
      const refused = await waitForLog(app, /^Scan failed: /);
      expect(refused).toMatchObject({
        level: "error",
        text: `Scan failed: forbidden path: ${folder}`,
      });
      expect((await snapshot(app)).folder.button.text).toBe("Stop auto upload");
      expect(await service.uploads()).toEqual([]);
      expect(await logEntries(app)).toHaveLength(2);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });

  test("a folder deleted while watching is reported on each pass; once back, uploads resume", async () => {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    writeReplay(folder, "kept.replay");
    const app = await startApp({ dirs, display });
    await startAutoUpload(app);
    await waitForLog(app, /^First run: 1 /);

    rmSync(folder, { recursive: true });
    const missing = `Replay folder not found: ${folder}`;
    await waitForLog(app, missing, { level: "error" });
    expect((await snapshot(app)).folder.button.text).toBe("Stop auto upload");

    mkdirSync(folder);
    writeReplay(folder, "after-return.replay");
    await waitForLog(app, /^after-return\.replay: imported: /, { level: "ok" });
    const entries = (await logEntries(app)).map((e) => e.text);
    const gone = entries.filter((t) => t === missing).length;
    expect(gone).toBeGreaterThanOrEqual(1);
    expect(entries.slice(-2)).toEqual([
      `1 candidate(s) in ${folder}`,
      expect.stringMatching(/^after-return\.replay: imported: /),
    ]);
    expect(uploadNames(await service.uploads())).toEqual(["after-return.replay"]);
  });
});

describe("two copies", () => {
  test("started at once, they run as two independent windows", async () => {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const [one, two] = await Promise.all([
      startApp({ dirs, display }),
      startApp({ dirs, display }),
    ]);
    expect(one.appPid).not.toBeNull();
    expect(two.appPid).not.toBeNull();
    expect(one.appPid).not.toBe(two.appPid);
    expect(await waitForFolder(one)).toBe(folder);
    expect(await waitForFolder(two)).toBe(folder);

    // Each window keeps its own state: starting one leaves the other off.
    await startAutoUpload(one);
    expect((await snapshot(two)).folder.button.text).toBe("Start auto upload");
    expect((await snapshot(two)).log.map((e) => e.text)).toEqual(["No activity yet."]);

    await one.stop();
    expect(two.alive()).toBe(true);
    expect(await two.driver.getTitle()).toBe("Orvane - AutoUploader");
    expect(await two.native("path", "join_path", { paths: ["/a", "b"] })).toEqual({
      ok: true,
      value: "/a/b",
    });
  });
});
