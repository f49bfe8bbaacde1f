import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { setBridge } from "./host";
import {
  BASELINE_NOTE,
  emptyLedger,
  isBaselineRecord,
  isUnchanged,
  knownDigests,
  loadLedger,
  makeRecord,
  parseLedger,
  recordBaseline,
  saveLedger,
  serializeLedger,
  storeRecord,
  type LedgerRecord,
  type SyncLedger,
} from "./ledger";
import { BASE_DIRECTORIES, FakeBridge } from "./testing/fake-bridge";

const APP_DATA = BASE_DIRECTORIES.AppLocalData;
const FILE = `${APP_DATA}/sync-ledger.json`;

let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setBridge(bridge);
});

afterEach(() => setBridge(null));

const replay = (name: string, size = 100, modifiedAt = 1_000) => ({ name, size, modifiedAt });
const record = (fields: Partial<LedgerRecord> = {}): LedgerRecord => ({
  digest: "d".repeat(64),
  recordedAt: 5,
  note: "imported",
  size: 100,
  modifiedAt: 1_000,
  ...fields,
});

describe("file text", () => {
  test("an initialised empty ledger is five lines with {} for the records", () => {
    expect(serializeLedger({ ...emptyLedger(), initialized: true })).toBe(
      '{\n  "version": 1,\n  "initialized": true,\n  "records": {}\n}',
    );
  });

  test("members come in their fixed order, records as stored", () => {
    const ledger = {
      records: { "a.replay": record() },
      initialized: true,
      version: 1,
    } as SyncLedger;
    expect(serializeLedger(ledger)).toBe(
      [
        "{",
        '  "version": 1,',
        '  "initialized": true,',
        '  "records": {',
        '    "a.replay": {',
        `      "digest": "${"d".repeat(64)}",`,
        '      "recordedAt": 5,',
        '      "note": "imported",',
        '      "size": 100,',
        '      "modifiedAt": 1000',
        "    }",
        "  }",
        "}",
      ].join("\n"),
    );
  });
});

describe("parseLedger", () => {
  test.each([
    ["text that is not JSON", "{"],
    ["an empty text", ""],
    ["a JSON array", "[]"],
    ["the text null", "null"],
    ["a number", "1"],
    ["version 2", '{"version":2,"initialized":true,"records":{}}'],
    ["version as a text", '{"version":"1","initialized":true,"records":{}}'],
    ["records null", '{"version":1,"initialized":true,"records":null}'],
    ["records missing", '{"version":1,"initialized":true}'],
  ])("%s gives an empty ledger", (_, text) => {
    expect(parseLedger(text)).toEqual(emptyLedger());
  });

  test.each([
    ["missing", undefined, false],
    ["false", false, false],
    ["true", true, true],
    ["a truthy value", 1, true],
  ])("initialized %s loads as %s with the records intact", (_, initialized, expected) => {
    const records = { "a.replay": record() };
    const parsed = parseLedger(JSON.stringify({ version: 1, initialized, records }));
    expect(parsed).toEqual({ version: 1, initialized: expected, records });
  });

  test("an extra top-level member is gone after a save; an extra record member stays until replaced", () => {
    const parsed = parseLedger(
      JSON.stringify({
        version: 1,
        initialized: true,
        legacy: "x",
        records: { "a.replay": { ...record(), extra: 7 }, "b.replay": { ...record(), extra: 8 } },
      }),
    );
    storeRecord(parsed, "b.replay", record({ note: "merged" }));
    const text = serializeLedger(parsed);
    expect(text).not.toContain("legacy");
    expect(JSON.parse(text).records).toEqual({
      "a.replay": { ...record(), extra: 7 },
      "b.replay": record({ note: "merged" }),
    });
  });
});

describe("loadLedger and saveLedger", () => {
  test("without a file the ledger is empty and uninitialised", async () => {
    await expect(loadLedger()).resolves.toEqual({ version: 1, initialized: false, records: {} });
  });

  test("a saved ledger is read back; the directory is made first", async () => {
    const ledger = emptyLedger();
    storeRecord(ledger, "A.Replay", record());
    ledger.initialized = true;
    await saveLedger(ledger);

    expect(bridge.calls.map((call) => call.op)).toEqual([
      "resolveBaseDirectory",
      "makeDirectory",
      "writeFileText",
    ]);
    expect(bridge.calls[1].args).toEqual([APP_DATA, { recursive: true }]);
    expect(bridge.text(FILE)).toBe(serializeLedger(ledger));
    await expect(loadLedger()).resolves.toEqual(ledger);
  });

  test("an unreadable file loads as empty", async () => {
    bridge
      .addFile(FILE, serializeLedger({ ...emptyLedger(), initialized: true }))
      .setUnreadable(FILE);
    await expect(loadLedger()).resolves.toEqual(emptyLedger());
  });

  test.each([
    ["the existence check", "fileExists", () => loadLedger()],
    ["the directory", "makeDirectory", () => saveLedger(emptyLedger())],
    ["the write", "writeFileText", () => saveLedger(emptyLedger())],
  ])("a refused %s rejects with the plain text", async (_, op, run) => {
    bridge.fail(op, `forbidden path: ${FILE}`);
    await expect(run()).rejects.toBe(`forbidden path: ${FILE}`);
  });
});

describe("records", () => {
  test("recordBaseline adds the missing ones with one time and counts all", async () => {
    const ledger = emptyLedger();
    storeRecord(ledger, "b.replay", record({ note: "imported" }));
    storeRecord(ledger, "d.replay", record({ note: "too large", digest: null }));
    const listed = ["a", "b", "c", "d", "e"].map((n, i) =>
      replay(`${n}.replay`, 10 + i, 2_000 + i),
    );

    await expect(recordBaseline(ledger, listed, 777)).resolves.toBe(5);

    expect(ledger.initialized).toBe(true);
    expect(ledger.records["b.replay"].note).toBe("imported");
    expect(ledger.records["d.replay"].note).toBe("too large");
    expect(ledger.records["c.replay"]).toEqual({
      digest: null,
      recordedAt: 777,
      note: BASELINE_NOTE,
      size: 12,
      modifiedAt: 2_002,
    });
    expect(Object.values(ledger.records).filter(isBaselineRecord)).toHaveLength(3);
    expect(JSON.parse(bridge.text(FILE)!)).toEqual(ledger);
  });

  test("makeRecord keeps the member order", () => {
    expect(Object.keys(makeRecord(replay("a.replay"), null, "too large", 1))).toEqual([
      "digest",
      "recordedAt",
      "note",
      "size",
      "modifiedAt",
    ]);
  });

  test("a name that looks like an object member is stored as a record", () => {
    const ledger = emptyLedger();
    storeRecord(ledger, "__proto__", record());
    const stored = JSON.parse(serializeLedger(ledger)).records;
    expect(Object.keys(stored)).toEqual(["__proto__"]);
    expect(stored["__proto__"]).toEqual(record());
    expect(knownDigests(ledger).size).toBe(1);
  });

  test.each<[string, LedgerRecord | null, boolean]>([
    ["same size and time", record(), true],
    ["time off by 1 ms", record({ modifiedAt: 1_001 }), false],
    ["size differs", record({ size: 101 }), false],
    ["no record", null, false],
  ])("isUnchanged: %s", (_, rec, expected) => {
    expect(isUnchanged(rec, replay("a.replay"))).toBe(expected);
  });

  test.each<[string, LedgerRecord | null, boolean]>([
    ["baseline note without digest", record({ digest: null, note: BASELINE_NOTE }), true],
    ["baseline note with a digest", record({ note: BASELINE_NOTE }), false],
    ["too large", record({ digest: null, note: "too large" }), false],
    ["no record", null, false],
  ])("isBaselineRecord: %s", (_, rec, expected) => {
    expect(isBaselineRecord(rec)).toBe(expected);
  });

  test("knownDigests leaves out null and empty digests", () => {
    const ledger = emptyLedger();
    storeRecord(ledger, "a", record({ digest: "aa" }));
    storeRecord(ledger, "b", record({ digest: null, note: BASELINE_NOTE }));
    storeRecord(ledger, "c", record({ digest: null, note: "too large" }));
    storeRecord(ledger, "d", record({ digest: "" }));
    storeRecord(ledger, "e", record({ digest: "aa", note: "duplicate contents" }));
    storeRecord(ledger, "f", record({ digest: "ff" }));
    expect(knownDigests(ledger)).toEqual(new Set(["aa", "ff"]));
  });
});
