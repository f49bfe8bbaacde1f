// A service that refuses, fails or goes quiet: nothing is lost and nothing is sent twice.
import { beforeEach, describe, expect, inject, test } from "vitest";
import { makeHome, makeSteamLibrary, startApp } from "../harness/app.js";
import { expectImportedRecords, readLedger, replayBytes, writeReplay } from "../harness/replays.js";
import { service, UPLOAD_PATH, uploadNames } from "../harness/service.js";
import { logEntries, startAutoUpload, waitForLog } from "../harness/ui.js";

const display = inject("display");

beforeEach(async () => {
  await service.reset();
});

/** Replays written oldest first, so each meets the fault rule in the same position. */
function replaysInOrder(folder, names, sizes = {}) {
  return names.map((name, i) =>
    writeReplay(folder, name, {
      ageMs: 600_000 - i * 10_000,
      bytes: replayBytes(name, sizes[name] ?? 4096),
    }),
  );
}

/** The service holds each replay exactly once, and the ledger records each with its digest. */
function expectEachOnce(accepted, dirs, replays) {
  expect(accepted.map((r) => r.sha256).sort()).toEqual(replays.map((r) => r.sha256).sort());
  expectImportedRecords(readLedger(dirs).records, replays);
}

describe("refusals and failures answered by the service", () => {
  test("401, 403, 429 and 503 are retried on the next pass; a 400 with a reason is final", async () => {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const names = ["s401.replay", "s403.replay", "s429.replay", "s503.replay", "s400.replay"];
    const replays = replaysInOrder(folder, names);
    const rule = (status, body) => ({ path: UPLOAD_PATH, method: "POST", times: 1, status, body });
    await service.faults([
      rule(401),
      rule(403, { error: "Uploads are closed for this account." }),
      rule(429),
      rule(503, { error: "Service unavailable." }),
      rule(400, { error: "Replay version not supported." }),
    ]);

    const app = await startApp({ dirs, display });
    await startAutoUpload(app, { sendExisting: true });
    await waitForLog(app, /^s503\.replay: imported: /, { timeout: 90000 });

    expect((await logEntries(app)).map((e) => [e.level, e.text])).toEqual([
      ["info", "Auto-upload started."],
      ["info", "Folder has 5 replay(s). Existing files will be sent."],
      ["info", `5 candidate(s) in ${folder}`],
      ["error", "s401.replay: Not allowed to upload. Sign in again."],
      ["error", "s403.replay: Uploads are closed for this account."],
      ["error", "s429.replay: Upload failed (429)"],
      ["error", "s503.replay: Service unavailable."],
      ["error", "s400.replay: Replay version not supported."],
      ["info", `4 candidate(s) in ${folder}`],
      ["ok", expect.stringMatching(/^s401\.replay: imported: /)],
      ["ok", expect.stringMatching(/^s403\.replay: imported: /)],
      ["ok", expect.stringMatching(/^s429\.replay: imported: /)],
      ["ok", expect.stringMatching(/^s503\.replay: imported: /)],
    ]);

    const uploads = await service.uploads();
    // Faulted requests are answered before their body is parsed, so they carry no parts.
    expect(uploads.map((r) => r.status)).toEqual([401, 403, 429, 503, 400, 200, 200, 200, 200]);
    expect(uploads.map((r) => r.fault !== null)).toEqual([
      ...Array(5).fill(true),
      ...Array(4).fill(false),
    ]);
    expect(uploadNames(uploads.slice(5))).toEqual(names.slice(0, 4));
    expectEachOnce(await service.replays(), dirs, replays.slice(0, 4));
    expect(readLedger(dirs).records["s400.replay"]).toEqual({
      digest: replays[4].sha256,
      recordedAt: expect.any(Number),
      note: "Replay version not supported.",
      size: replays[4].size,
      modifiedAt: replays[4].modifiedAt,
    });
  }, 120000);
});

describe("failures on the way", () => {
  test("a connection closed unanswered, a silent service and a body cut short are retried once", async () => {
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const names = ["closed.replay", "silent.replay", "cut.replay"];
    const replays = replaysInOrder(folder, names, { "cut.replay": 256 * 1024 });
    const rule = (extra) => ({ path: UPLOAD_PATH, method: "POST", times: 1, ...extra });
    await service.faults([
      rule({ action: "drop", drop_after_bytes: 0 }),
      rule({ action: "hang" }),
      rule({ action: "drop", drop_after_bytes: 16 * 1024 }),
    ]);

    // The test build lets a silent server fail the request after 4 s instead of 30 s.
    const app = await startApp({ dirs, display, env: { ZOR_TEST_HTTP_TIMEOUT_SECONDS: "4" } });
    await startAutoUpload(app, { sendExisting: true });
    await waitForLog(app, /^cut\.replay: imported: /, { timeout: 90000 });

    expect((await logEntries(app)).map((e) => [e.level, e.text])).toEqual([
      ["info", "Auto-upload started."],
      ["info", "Folder has 3 replay(s). Existing files will be sent."],
      ["info", `3 candidate(s) in ${folder}`],
      ["error", "closed.replay: connection failed"],
      ["error", "silent.replay: connection failed"],
      ["error", "cut.replay: connection failed"],
      ["info", `3 candidate(s) in ${folder}`],
      ["ok", expect.stringMatching(/^closed\.replay: imported: /)],
      ["ok", expect.stringMatching(/^silent\.replay: imported: /)],
      ["ok", expect.stringMatching(/^cut\.replay: imported: /)],
    ]);

    const uploads = await service.uploads();
    expect(uploads.map((r) => r.outcome)).toEqual([
      "dropped",
      "hang",
      "dropped",
      "answered",
      "answered",
      "answered",
    ]);
    expect(uploads[2].bytes_received).toBeGreaterThanOrEqual(16 * 1024);
    expect(uploads[2].bytes_received).toBeLessThan(256 * 1024);
    expectEachOnce(await service.replays(), dirs, replays);
  }, 120000);
});
