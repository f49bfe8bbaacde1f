import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { setBridge } from "./host";
import {
  BASELINE_NOTE,
  emptyLedger,
  isBaselineRecord,
  isUnchanged,
  knownDigests,
  loadLedger,
  LOCK_FILE,
  lockLedger,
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
    ["records as an array", '{"version":1,"initialized":true,"records":[]}'],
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

  test("a byte-order mark before the JSON is skipped", () => {
    const stored = { version: 1, initialized: true, records: { "a.replay": record() } };
    expect(parseLedger("\uFEFF" + JSON.stringify(stored))).toEqual(stored);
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

  test.each<[string, () => void, string]>([
    [
      "a file that cannot be read",
      () => bridge.setUnreadable(FILE),
      "Permission denied: sync-ledger.json",
    ],
    [
      "a read cut short by descriptor exhaustion",
      () => bridge.fail("readFileText", "Too many open files (os error 24)"),
      "Too many open files (os error 24)",
    ],
    [
      "metadata that cannot be read",
      () => bridge.fail("fileInfo", "Input/output error (os error 5)"),
      "Input/output error (os error 5)",
    ],
    [
      // Taken for a missing file, the first run's save would replace every record.
      "an existence check that fails",
      () =>
        bridge.failingChecks.set(
          FILE,
          `failed to get information about ${FILE}: Stale file handle`,
        ),
      `failed to get information about ${FILE}: Stale file handle`,
    ],
  ])("%s rejects and leaves the file as it is", async (_, arrange, message) => {
    const text = serializeLedger({ ...emptyLedger(), initialized: true });
    bridge.addFile(FILE, text);
    arrange();
    await expect(loadLedger()).rejects.toBe(message);
    expect(bridge.text(FILE)).toBe(text);
    expect(bridge.count("writeFileText") + bridge.count("renameFile")).toBe(0);
  });

  test("a folder in the ledger's place rejects and stays", async () => {
    bridge.addDir(FILE);
    await expect(loadLedger()).rejects.toBe("No such file: sync-ledger.json");
    expect(bridge.nodes.get(FILE)).toEqual({ kind: "dir" });
  });

  test.each([
    ["text that is not JSON", '{"version":1,"initialized":true,"records":{'],
    ["records as an array", '{"version":1,"initialized":true,"records":[]}'],
    ["a wrong version", '{"version":2,"initialized":true,"records":{}}'],
    ["bytes that are not UTF-8", new Uint8Array([0x7b, 0xff, 0xfe, 0x00, 0x7d])],
  ])("%s is kept aside byte for byte under a dated name", async (_, content) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2025, 2, 1, 18, 4, 5));
    try {
      bridge.addFile(FILE, content);
      const original = bridge.nodes.get(FILE);
      const setAside: string[] = [];

      await expect(loadLedger((name) => setAside.push(name))).resolves.toEqual(emptyLedger());

      const name = "sync-ledger.json.unreadable-20250301-180405";
      expect(setAside).toEqual([name]);
      expect(bridge.nodes.has(FILE)).toBe(false);
      expect(bridge.nodes.get(`${APP_DATA}/${name}`)).toBe(original);
    } finally {
      vi.useRealTimers();
    }
  });

  test("a ledger that cannot be set aside rejects and stays", async () => {
    bridge.addFile(FILE, "[]").fail("renameFile", "Read-only file system (os error 30)");
    await expect(loadLedger()).rejects.toBe("Read-only file system (os error 30)");
    expect(bridge.text(FILE)).toBe("[]");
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

describe("the loaded ledger is kept while the file is unchanged", () => {
  const T = Date.UTC(2025, 2, 1, 18, 0, 0);
  const stored = (note: string) =>
    serializeLedger({ version: 1, initialized: true, records: { "a.replay": record({ note }) } });

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(T);
  });
  afterEach(() => vi.useRealTimers());

  test("an unchanged, settled file is not read again", async () => {
    bridge.addFile(FILE, stored("imported"), T - 60_000);
    const first = await loadLedger();
    const second = await loadLedger();
    expect(second).toBe(first);
    expect(bridge.count("readFileText")).toBe(1);
  });

  // The last case is a file written just before it was loaded and rewritten in place just
  // after: its metadata alone cannot tell, so it is read again until it has settled.
  test.each<[string, number, string, number]>([
    ["new content", T - 60_000, stored("merged!"), T - 30_000],
    ["same size, another time", T - 60_000, stored("mergeD"), T - 59_999],
    ["same size and time, within the timestamp granularity", T - 1, stored("mergeD"), T - 1],
  ])("a file changed by something else is read again: %s", async (_, before, text, mtime) => {
    bridge.addFile(FILE, stored("merged"), before);
    await loadLedger();
    bridge.addFile(FILE, text, mtime);
    vi.setSystemTime(T + 12_000);
    expect(await loadLedger()).toEqual(JSON.parse(text));
  });

  test("a restore that sets the modification time back is judged by its change time", async () => {
    // Put back just now with the time it had a minute ago, then rewritten within the same tick:
    // size and times stay the same.
    bridge.addFile(FILE, stored("merged"), T - 60_000, T);
    await loadLedger();
    bridge.addFile(FILE, stored("mergeD"), T - 60_000, T);
    vi.setSystemTime(T + 12_000);
    expect(await loadLedger()).toEqual(JSON.parse(stored("mergeD")));
  });

  test("our own save is read back once, then kept; the parsed records stay the same object", async () => {
    const ledger = emptyLedger();
    storeRecord(ledger, "a.replay", record());
    await saveLedger(ledger);
    vi.setSystemTime(T + 12_000);
    expect(await loadLedger()).toBe(ledger);
    expect(await loadLedger()).toBe(ledger);
    expect(bridge.count("readFileText")).toBe(1);
  });

  test("after a failed save the file is read again, not the ledger in memory", async () => {
    bridge.addFile(FILE, stored("imported"), T - 60_000);
    const ledger = await loadLedger();
    storeRecord(ledger, "b.replay", record());
    bridge.fail("writeFileText", "No space left on device (os error 28)");
    await expect(saveLedger(ledger)).rejects.toBeDefined();
    expect(Object.keys((await loadLedger()).records)).toEqual(["a.replay"]);
  });
});

describe("the lock beside the ledger", () => {
  const LOCK = `${APP_DATA}/${LOCK_FILE}`;

  test("is taken once; another taker waits for its release", async () => {
    const release = await lockLedger();
    expect(release).not.toBeNull();
    expect(bridge.calls.find((call) => call.op === "makeDirectory")?.args).toEqual([
      APP_DATA,
      { recursive: true },
    ]);
    expect(await lockLedger()).toBeNull();
    await release!();
    const again = await lockLedger();
    expect(again).not.toBeNull();
    await again!();
    expect(bridge.locks.size).toBe(0);
  });

  test("held by another process, it is not taken", async () => {
    bridge.addDir(APP_DATA);
    bridge.lockedElsewhere.add(LOCK);
    expect(await lockLedger()).toBeNull();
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
