// First starts, with and without the existing replays, and the files a replay folder collects.
import { beforeEach, describe, expect, inject, test } from "vitest";
import { mkdirSync, symlinkSync, truncateSync, writeFileSync, renameSync } from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { makeHome, makeSteamLibrary, startApp } from "../harness/app.js";
import {
  expectImportedRecords,
  ledgerFormat,
  ledgerText,
  readLedger,
  replayBytes,
  setAge,
  writeReplay,
} from "../harness/replays.js";
import { service, uploadNames, waitFor } from "../harness/service.js";
import { logEntries, snapshot, startAutoUpload, waitForFolder, waitForLog } from "../harness/ui.js";
import { expectUploadOf } from "../harness/wire.js";

const display = inject("display");
const BASELINE = "present before watching started";

beforeEach(async () => {
  await service.reset();
});

/** Three replays an hour or more old, oldest first. */
function threeOldReplays(folder) {
  return ["first", "second", "third"].map((label, i) =>
    writeReplay(folder, `old-${label}.replay`, { ageMs: 3 * 3600_000 - i * 3600_000 }),
  );
}

function texts(entries) {
  return entries.map((e) => [e.level, e.text]);
}

describe("first start", () => {
  test("box unticked: existing replays become the baseline; a new one is sent once", async () => {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const old = threeOldReplays(folder);
    const app = await startApp({ dirs, display });

    await waitForFolder(app);
    const idle = await snapshot(app);
    expect(idle.folder).toMatchObject({
      path: folder,
      field: folder,
      box: { checked: false, disabled: false },
      button: { text: "Start auto upload", classes: "cta secondary", disabled: false },
      lockNote: "Not signed in. Uploads still work and count as Others on the leaderboard.",
    });
    expect(idle.log).toEqual([{ level: "empty", time: null, text: "No activity yet." }]);

    await startAutoUpload(app);
    await waitForLog(app, /^First run: /);
    const running = await snapshot(app);
    expect(running.folder.button).toMatchObject({
      text: "Stop auto upload",
      classes: "cta auto-on",
    });
    expect(running.log[0].time).toMatch(/\d{1,2}:\d{2}:\d{2}/);

    // The baseline, in the exact file format: one time for all three, oldest first.
    const baseline = readLedger(dirs);
    const recordedAt = baseline.records["old-first.replay"]?.recordedAt;
    expect(typeof recordedAt).toBe("number");
    const expected = {
      version: 1,
      initialized: true,
      records: Object.fromEntries(
        old.map((r) => [
          r.name,
          { digest: null, recordedAt, note: BASELINE, size: r.size, modifiedAt: r.modifiedAt },
        ]),
      ),
    };
    expect(ledgerText(dirs)).toBe(ledgerFormat(expected));
    expect(ledgerText(dirs).endsWith("}")).toBe(true);
    expect(await service.uploads()).toEqual([]);

    const fresh = writeReplay(folder, "match-1.replay", { ageMs: 25_000 });
    const sent = await waitForLog(app, /^match-1\.replay: /);
    expect(sent.level).toBe("ok");
    const [accepted] = await service.replays();
    expect(sent.text).toBe(`match-1.replay: imported: ${accepted.match_guid}`);
    const uploads = await service.uploads();
    expect(uploads).toHaveLength(1);
    expectUploadOf(uploads[0], fresh, null);
    expect(accepted).toMatchObject({
      sha256: fresh.sha256,
      file_name: "match-1.replay",
      email: null,
    });

    const record = readLedger(dirs).records["match-1.replay"];
    expect(record).toEqual({
      digest: fresh.sha256,
      recordedAt: expect.any(Number),
      note: `imported: ${accepted.match_guid}`,
      size: fresh.size,
      modifiedAt: fresh.modifiedAt,
    });
    expect(Object.keys(record)).toEqual(["digest", "recordedAt", "note", "size", "modifiedAt"]);

    // A later pass finds only the next new replay: the first is neither a candidate nor re-sent.
    writeReplay(folder, "match-2.replay", { ageMs: 25_000 });
    await waitForLog(app, /^match-2\.replay: imported: /, { level: "ok" });
    expect(uploadNames(await service.uploads())).toEqual(["match-1.replay", "match-2.replay"]);
    expect(texts(await logEntries(app))).toEqual([
      ["info", "Auto-upload started."],
      [
        "info",
        "First run: 3 replay(s) already on disk were left in place. Only new matches will be sent.",
      ],
      ["info", `1 candidate(s) in ${folder}`],
      ["ok", sent.text],
      ["info", `1 candidate(s) in ${folder}`],
      ["ok", expect.stringMatching(/^match-2\.replay: imported: /)],
    ]);
  });

  test("box ticked: the existing replays are sent, oldest first, each once", async () => {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const old = threeOldReplays(folder);
    const app = await startApp({ dirs, display });

    await startAutoUpload(app, { sendExisting: true });
    await waitForLog(app, /^old-third\.replay: /, { timeout: 40000 });
    const entries = await logEntries(app);
    expect(texts(entries)).toEqual([
      ["info", "Auto-upload started."],
      ["info", "Folder has 3 replay(s). Existing files will be sent."],
      ["info", `3 candidate(s) in ${folder}`],
      ["ok", expect.stringMatching(/^old-first\.replay: imported: /)],
      ["ok", expect.stringMatching(/^old-second\.replay: imported: /)],
      ["ok", expect.stringMatching(/^old-third\.replay: imported: /)],
    ]);
    expect((await snapshot(app)).folder.box).toEqual({ checked: true, disabled: false });

    const uploads = await service.uploads();
    expect(uploadNames(uploads)).toEqual(old.map((r) => r.name));
    uploads.forEach((request, i) => expectUploadOf(request, old[i], null));
    // The pause between uploads, as the service saw it (loosely: the machine may be slow).
    expect(uploads[1].at - uploads[0].at).toBeGreaterThanOrEqual(4500);
    expect(uploads[2].at - uploads[1].at).toBeGreaterThanOrEqual(4500);

    const ledger = readLedger(dirs);
    expect(ledger.initialized).toBe(true);
    expect(Object.keys(ledger.records)).toEqual(old.map((r) => r.name));
    expectImportedRecords(ledger.records, old);
  });
});

describe("what a replay folder collects", () => {
  test("renamed and twin replays, empty, oversized, linked and directory entries", async () => {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const app = await startApp({ dirs, display });
    await startAutoUpload(app);
    await waitForLog(app, /^First run: 0 replay\(s\)/);

    const original = writeReplay(folder, "original.replay", { ageMs: 60_000 });
    await waitForLog(app, /^original\.replay: imported: /, { level: "ok" });

    // Staged within the five-second pause after that upload, so the next pass sees all of them.
    const renamed = {
      ...original,
      name: "renamed.replay",
      path: path.join(folder, "renamed.replay"),
    };
    renameSync(original.path, renamed.path);
    const twinBytes = replayBytes("twin");
    const twin1 = writeReplay(folder, "twin-1.replay", { bytes: twinBytes, ageMs: 50_000 });
    const twin2 = writeReplay(folder, "twin-2.replay", { bytes: twinBytes, ageMs: 40_000 });
    writeReplay(folder, "empty.replay", { bytes: Buffer.alloc(0), ageMs: 45_000 });
    const huge = path.join(folder, "huge.replay");
    writeFileSync(huge, "");
    truncateSync(huge, 41_943_041); // sparse: one byte over the limit, nearly nothing on disk
    const hugeTime = setAge(huge, 42_000);
    const outside = writeReplay(path.dirname(folder), "outside.replay", { ageMs: 120_000 });
    symlinkSync(outside.path, path.join(folder, "link.replay"));
    mkdirSync(path.join(folder, "folder.replay"));
    writeFileSync(path.join(folder, "folder.replay", "inner.replay"), replayBytes("inner"));
    writeReplay(folder, "notes.replay.txt", { ageMs: 60_000 });
    const upper = writeReplay(folder, "Upper.REPLAY", { ageMs: 35_000 });

    await waitForLog(app, /^Upper\.REPLAY: /, { timeout: 45000 });
    // An empty file is no candidate: the passes after this one say nothing at all.
    await sleep(13_000);
    const entries = texts(await logEntries(app)).slice(2);
    expect(entries).toEqual([
      ["info", `1 candidate(s) in ${folder}`],
      ["ok", expect.stringMatching(/^original\.replay: imported: /)],
      ["info", `5 candidate(s) in ${folder}`],
      ["warn", "renamed.replay: already sent under another name"],
      ["ok", expect.stringMatching(/^twin-1\.replay: imported: /)],
      ["warn", "huge.replay: skipped (too large)"],
      ["warn", "twin-2.replay: already sent under another name"],
      ["ok", expect.stringMatching(/^Upper\.REPLAY: imported: /)],
    ]);

    const uploads = await service.uploads();
    expect(uploadNames(uploads)).toEqual(["original.replay", "twin-1.replay", "Upper.REPLAY"]);
    expectUploadOf(uploads[1], twin1, null);
    expectUploadOf(uploads[2], upper, null);

    const { records } = readLedger(dirs);
    expect(Object.keys(records).sort()).toEqual(
      [
        "Upper.REPLAY",
        "huge.replay",
        "original.replay",
        "renamed.replay",
        "twin-1.replay",
        "twin-2.replay",
      ].sort(),
    );
    expect(records["renamed.replay"]).toMatchObject({
      digest: renamed.sha256,
      note: "duplicate contents",
      modifiedAt: renamed.modifiedAt,
    });
    expect(records["twin-2.replay"]).toMatchObject({
      digest: twin2.sha256,
      note: "duplicate contents",
    });
    expect(records["huge.replay"]).toEqual({
      digest: null,
      recordedAt: expect.any(Number),
      note: "too large",
      size: 41_943_041,
      modifiedAt: hugeTime,
    });
  });
});
