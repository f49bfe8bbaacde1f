// Crashes, damaged ledgers and replays still being written.
import { beforeEach, describe, expect, inject, test } from "vitest";
import { randomBytes } from "node:crypto";
import {
  appendFileSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  rmSync,
  watch as watchFs,
  writeFileSync,
} from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { makeHome, makeSteamLibrary, startApp } from "../harness/app.js";
import { ledgerFormat, readLedger, setAge, sha256, writeReplay } from "../harness/replays.js";
import { service, UPLOAD_PATH, uploadNames, waitFor } from "../harness/service.js";
import { logEntries, snapshot, startAutoUpload, waitForLog } from "../harness/ui.js";

const display = inject("display");
const ALREADY = "This replay has already been uploaded.";

beforeEach(async () => {
  await service.reset();
});

/** Each replay is held by the service exactly once. */
async function expectHeldOnce(replays) {
  const held = (await service.replays()).map((r) => r.sha256).sort();
  expect(held).toEqual(replays.map((r) => r.sha256).sort());
}

describe("the application killed", () => {
  test("during an upload: after a restart the re-send is answered as known and recorded", async () => {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    await service.faults({ path: UPLOAD_PATH, method: "POST", times: 1, delay_ms: 4000 });
    let app = await startApp({ dirs, display });
    await startAutoUpload(app);
    await waitForLog(app, /^First run: 0 /);
    const replay = writeReplay(folder, "in-flight.replay");

    // The service has taken the replay and holds back its answer: the app dies waiting.
    await waitFor(async () => (await service.replays()).length === 1, { what: "the upload" });
    await app.kill();
    const afterCrash = readLedger(dirs);
    expect(afterCrash).toEqual({ version: 1, initialized: true, records: {} });

    app = await startApp({ dirs, display });
    await startAutoUpload(app);
    const resent = await waitForLog(app, /^in-flight\.replay: /);
    expect(resent).toMatchObject({ level: "ok", text: `in-flight.replay: ${ALREADY}` });
    expect(readLedger(dirs).records["in-flight.replay"]).toMatchObject({
      digest: replay.sha256,
      note: ALREADY,
    });
    const uploads = await service.uploads();
    expect(uploads.map((r) => r.status)).toEqual([null, 409]);
    await expectHeldOnce([replay]);
  });

  test("during a ledger save: the ledger stays valid JSON and nothing is held twice", async () => {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    // A large ledger makes each save take a while, so the kill lands inside or near one.
    const seeded = {};
    for (let i = 0; i < 20000; i++) {
      seeded[`seed-${String(i).padStart(5, "0")}.replay`] = {
        digest: randomBytes(32).toString("hex"),
        recordedAt: 1_700_000_000_000 + i,
        note: "imported: seeded",
        size: 4096,
        modifiedAt: 1_700_000_000_000 + i,
      };
    }
    mkdirSync(dirs.appData, { recursive: true });
    writeFileSync(dirs.ledger, ledgerFormat({ version: 1, initialized: true, records: seeded }));

    const replay = writeReplay(folder, "saved-at-crash.replay");
    let app = await startApp({ dirs, display });
    // Kill the moment the save's new file appears beside the ledger, while it is being written.
    let killedMidSave = false;
    const watch = watchFs(dirs.appData, (_event, name) => {
      if (killedMidSave || !name?.startsWith(".sync-ledger.json.")) return;
      killedMidSave = true;
      process.kill(app.appPid, "SIGKILL");
    });
    try {
      await startAutoUpload(app);
      await waitFor(() => killedMidSave, { interval: 50, what: "a ledger save" });
    } finally {
      watch.close();
    }
    await app.kill();
    expect((await service.uploads())[0].status).toBe(200);

    const ledger = readLedger(dirs); // throws if the file was left half written
    const names = Object.keys(ledger.records);
    expect(names.length === 20000 || names.length === 20001).toBe(true);
    expect(ledger.records["seed-19999.replay"]).toEqual(seeded["seed-19999.replay"]);
    const leftovers = readdirSync(dirs.appData).filter((n) => n !== "sync-ledger.json");
    console.info(
      `killed ${names.length === 20001 ? "after" : "before"} the save completed; ` +
        `other files beside the ledger: ${JSON.stringify(leftovers)}`,
    );

    const marker = writeReplay(folder, "after-crash.replay");
    app = await startApp({ dirs, display });
    await startAutoUpload(app);
    await waitForLog(app, /^after-crash\.replay: imported: /, { timeout: 40000 });
    const { records } = readLedger(dirs);
    expect(records["saved-at-crash.replay"]).toMatchObject({ digest: replay.sha256 });
    expect(records["saved-at-crash.replay"].note).toMatch(/^imported: |^This replay has already/);
    await expectHeldOnce([replay, marker]);
    expect(Object.keys(records)).toHaveLength(20002);
  });
});

describe("a damaged ledger", () => {
  test("corrupted JSON is kept aside byte for byte, then the next pass is a first run", async () => {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const replays = ["one.replay", "two.replay"].map((n) => writeReplay(folder, n));
    mkdirSync(dirs.appData, { recursive: true });
    const damaged = Buffer.from(
      '{\n  "version": 1,\n  "initialized": true,\n  "records": {\n  \xff',
    );
    writeFileSync(dirs.ledger, damaged);

    const app = await startApp({ dirs, display });
    await startAutoUpload(app);
    await waitForLog(app, /^First run: 2 replay\(s\) already on disk/, { level: "info" });
    const aside = readdirSync(dirs.appData).filter((n) =>
      n.startsWith("sync-ledger.json.unreadable-"),
    );
    expect(aside).toEqual([expect.stringMatching(/^sync-ledger\.json\.unreadable-\d{8}-\d{6}$/)]);
    expect(readFileSync(path.join(dirs.appData, aside[0]))).toEqual(damaged);
    expect((await logEntries(app)).map((e) => [e.level, e.text]).slice(1, 3)).toEqual([
      ["warn", `The upload history could not be read; it was kept as ${aside[0]}.`],
      ["info", expect.stringMatching(/^First run: 2 /)],
    ]);
    const ledger = readLedger(dirs);
    expect(ledger.initialized).toBe(true);
    expect(Object.keys(ledger.records).sort()).toEqual(replays.map((r) => r.name));
    expect(await service.uploads()).toEqual([]);
  });

  test("a ledger that cannot be read or replaced fails each pass; once gone, a first run", async () => {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    writeReplay(folder, "waiting.replay");
    // Root reads any file, so a directory stands in for an unreadable ledger.
    mkdirSync(dirs.ledger, { recursive: true });

    const app = await startApp({ dirs, display });
    await startAutoUpload(app);
    const failed = await waitForLog(app, /^Scan failed: /);
    expect(failed.level).toBe("error");
    expect(failed.text).toContain(dirs.ledger);
    expect((await snapshot(app)).folder.button.text).toBe("Stop auto upload");

    rmSync(dirs.ledger, { recursive: true });
    await waitForLog(app, /^First run: 1 replay\(s\)/, { timeout: 30000 });
    expect(readLedger(dirs).records["waiting.replay"].note).toBe("present before watching started");
    expect(await service.uploads()).toEqual([]);
    expect(app.alive()).toBe(true);
  });
});

describe("a replay still being written", () => {
  /** A window watching an empty replay folder, past its first pass. */
  async function watchingEmptyFolder() {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const app = await startApp({ dirs, display });
    await startAutoUpload(app);
    await waitForLog(app, /^First run: 0 /);
    return { app, dirs, folder };
  }

  test("listed young in a long pass and written to every 2 s: sent once, complete", async () => {
    const { app, folder } = await watchingEmptyFolder();

    // Five settled replays ahead of it: with an upload and a 5 s pause each, the pass reaches the
    // young one more than 20 s after listing it.
    const file = path.join(folder, "growing.replay");
    writeFileSync(file, "ZORREPLAY growing\n");
    const settled = ["a", "b", "c", "d", "e"].map((n, i) =>
      writeReplay(folder, `${n}.replay`, { ageMs: 70_000 - i * 2000 }),
    );
    const growing = setInterval(() => appendFileSync(file, randomBytes(512)), 2000);
    try {
      await waitForLog(app, `6 candidate(s) in ${folder}`, { timeout: 20000 });
      await waitFor(async () => (await service.uploads()).length === settled.length, {
        timeout: 60000,
        what: "the five settled replays",
      });
      // Still growing past the point where the pass takes up the young replay (after the last
      // settled one's 5 s pause).
      await sleep(10000);
    } finally {
      clearInterval(growing);
    }
    expect(uploadNames(await service.uploads())).toEqual(settled.map((r) => r.name));

    const finalBytes = readFileSync(file);
    setAge(file, 30_000);
    await waitForLog(app, /^growing\.replay: imported: /, { level: "ok", timeout: 30000 });
    const uploads = (await service.uploads()).filter(
      (r) => r.parts?.[0]?.file_name === "growing.replay",
    );
    expect(uploads).toHaveLength(1);
    expect(uploads[0].parts[0]).toMatchObject({
      sha256: sha256(finalBytes),
      size: finalBytes.length,
    });
  });

  test("is left alone while it grows and sent once when it has settled", async () => {
    const { app, dirs, folder } = await watchingEmptyFolder();

    const file = path.join(folder, "growing.replay");
    writeFileSync(file, "ZORREPLAY growing\n");
    const candidate = `1 candidate(s) in ${folder}`;
    // Grow it every second until at least one pass has looked at it.
    const end = Date.now() + 30000;
    while (Date.now() < end) {
      appendFileSync(file, randomBytes(1024));
      await sleep(1000);
      if ((await logEntries(app)).some((e) => e.text === candidate)) break;
    }
    for (let i = 0; i < 2; i++) {
      appendFileSync(file, randomBytes(1024));
      await sleep(1000);
    }
    expect(await service.uploads()).toEqual([]);

    const finalBytes = readFileSync(file);
    setAge(file, 30_000);
    await waitForLog(app, /^growing\.replay: imported: /, { level: "ok", timeout: 30000 });
    const uploads = await service.uploads();
    expect(uploadNames(uploads)).toEqual(["growing.replay"]);
    expect(uploads[0].parts[0]).toMatchObject({
      sha256: sha256(finalBytes),
      size: finalBytes.length,
    });
    expect(readLedger(dirs).records["growing.replay"]).toMatchObject({
      digest: sha256(finalBytes),
    });
  });
});
