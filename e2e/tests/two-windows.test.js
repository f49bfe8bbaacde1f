// Two copies of the application watching one folder with one ledger.
import { beforeEach, expect, inject, test } from "vitest";
import { setTimeout as sleep } from "node:timers/promises";
import { makeHome, makeSteamLibrary, startApp } from "../harness/app.js";
import { expectImportedRecords, readLedger, writeReplay } from "../harness/replays.js";
import { service, uploadNames, waitFor } from "../harness/service.js";
import { logEntries, startAutoUpload } from "../harness/ui.js";

const display = inject("display");

beforeEach(async () => {
  await service.reset();
});

const sentBy = async (app) =>
  (await logEntries(app)).filter((e) => e.level === "ok").map((e) => e.text.split(":")[0]);

test("two windows on one folder send every replay once and keep one ledger", async () => {
  const dirs = makeHome();
  const folder = makeSteamLibrary(dirs);
  const apps = await Promise.all([startApp({ dirs, display }), startApp({ dirs, display })]);
  await Promise.all(apps.map((app) => startAutoUpload(app)));
  // One of them records the (empty) baseline; the other finds the ledger made.
  await waitFor(async () => readLedger(dirs)?.initialized, { what: "the first run" });

  // Six at once: one window's pass takes over 25 s with its uploads and pauses, so the other
  // window's timer comes round while it runs. Then two more, after that pass.
  const replays = ["a", "b", "c", "d", "e", "f"].map((n, i) =>
    writeReplay(folder, `${n}.replay`, { ageMs: 70_000 - i * 2000 }),
  );
  await waitFor(async () => (await service.replays()).length >= replays.length, {
    timeout: 60000,
    what: "the first six replays at the service",
  });
  replays.push(writeReplay(folder, "g.replay"), writeReplay(folder, "h.replay"));
  const names = replays.map((r) => r.name).sort();
  await waitFor(async () => (await service.replays()).length >= replays.length, {
    timeout: 40000,
    what: "every replay at the service",
  });
  // Two more passes of each window: nothing is sent again.
  await sleep(26000);

  expect(uploadNames(await service.uploads()).sort()).toEqual(names);
  const held = (await service.replays()).map((r) => r.sha256).sort();
  expect(held).toEqual(replays.map((r) => r.sha256).sort());

  const ledger = readLedger(dirs);
  expect(Object.keys(ledger.records).sort()).toEqual(names);
  expectImportedRecords(ledger.records, replays);
  // Between them the windows report each replay once.
  const reported = [...(await sentBy(apps[0])), ...(await sentBy(apps[1]))].sort();
  expect(reported).toEqual(names);
  for (const app of apps) {
    expect((await logEntries(app)).filter((e) => e.level === "error")).toEqual([]);
    expect(app.alive()).toBe(true);
  }
}, 180_000);
