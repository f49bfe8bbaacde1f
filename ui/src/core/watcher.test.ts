import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { setBridge } from "./host";
import { BASELINE_NOTE, LOCK_FILE, serializeLedger, type SyncLedger } from "./ledger";
import { BASE_DIRECTORIES, FakeBridge } from "./testing/fake-bridge";
import { FakeService, type Reply } from "./testing/fake-service";
import type { ReplayContent } from "./upload";
import {
  listReplays,
  locateReplayFolder,
  LOCK_HELD_ELSEWHERE,
  LOCK_WAIT_NOTICE_MS,
  MAX_REPLAY_BYTES,
  ReplayWatcher,
  sha256Hex,
  type LogEntry,
  type WatcherDeps,
} from "./watcher";

const FOLDER = "/home/player/demos";
const LEDGER = `${BASE_DIRECTORIES.AppLocalData}/sync-ledger.json`;
const LOCK = `${BASE_DIRECTORIES.AppLocalData}/${LOCK_FILE}`;
const UPLOAD = "/api/process-replay";
const T0 = Date.UTC(2025, 2, 1, 18, 0, 0);
const OLD = 60_000;

let bridge: FakeBridge;
let service: FakeService;
let entries: LogEntry[];
let token: string | null;
let tokenRequests: number;
let watcher: ReplayWatcher;

// Injected, so that no test depends on crypto.subtle under fake timers; kept content is hashed
// from the fake shell's copy.
const hash = async (content: ReplayContent) =>
  createHash("sha256")
    .update(content instanceof Uint8Array ? content : bridge.keptBytes(content.rid))
    .digest("hex");
const digestOf = (text: string) => createHash("sha256").update(text).digest("hex");

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  bridge = new FakeBridge().addDir(FOLDER);
  service = new FakeService().on(UPLOAD, (request) => ({
    status: 200,
    body: { status: "imported", match_guid: `g-${uploadedName(request.bytes!)}` },
  }));
  bridge.http = service.handle;
  setBridge(bridge);
  entries = [];
  token = "tok";
  tokenRequests = 0;
  rebuildWatcher(async () => {
    tokenRequests++;
    return token;
  });
});

afterEach(() => {
  watcher.stopWatching();
  setBridge(null);
  vi.useRealTimers();
});

function uploadedName(body: Uint8Array): string {
  const head = Buffer.from(body.subarray(0, 300)).toString("latin1");
  return /filename="([^"]*)"/.exec(head)![1];
}

const uploads = () => service.to(UPLOAD).map((request) => uploadedName(request.bytes!));
const log = () => entries.map((entry) => `${entry.level} ${entry.text}`);
const ledger = (): SyncLedger => JSON.parse(bridge.text(LEDGER)!);

function addReplay(name: string, content: string | Uint8Array, ageMs = OLD) {
  bridge.addFile(`${FOLDER}/${name}`, content, Date.now() - ageMs);
}

/** Replaces the watcher, pointed at the test folder; by default it logs into `entries`. */
function rebuildWatcher(
  getToken: () => Promise<string | null>,
  deps: Partial<WatcherDeps> = { hash },
  emit: (entry: LogEntry) => void = (entry) => entries.push(entry),
) {
  watcher = new ReplayWatcher(getToken, emit, deps);
  watcher.setFolder(FOLDER);
}

/** Runs one pass to its end, letting fake time run through its pauses. */
async function pass() {
  let done = false;
  const running = watcher.runOnce().then(() => (done = true));
  await vi.advanceTimersByTimeAsync(0);
  while (!done) await vi.advanceTimersByTimeAsync(1_000);
  await running;
}

/** Initialises the ledger as an earlier run would have, with these files as baseline. */
async function baseline(...files: [string, string][]) {
  for (const [name, content] of files) addReplay(name, content);
  await pass();
  entries.length = 0;
}

describe("first run", () => {
  test("without existing replays: baseline records, nothing uploaded, later passes silent", async () => {
    addReplay("b.replay", "B", 90_000);
    addReplay("a.replay", "A", 80_000);
    addReplay("c.replay", "C", 5_000);
    await pass();

    expect(log()).toEqual([
      "info First run: 3 replay(s) already on disk were left in place. Only new matches will be sent.",
    ]);
    const stored = ledger();
    expect(stored.initialized).toBe(true);
    expect(Object.values(stored.records)).toEqual(
      Array(3).fill(expect.objectContaining({ digest: null, note: BASELINE_NOTE, recordedAt: T0 })),
    );
    expect(tokenRequests).toBe(0);

    await pass();
    await pass();
    expect(log()).toHaveLength(1);
    expect(uploads()).toEqual([]);
    expect(tokenRequests).toBe(2);
  });

  test("with existing replays: all settled ones are sent, oldest first", async () => {
    addReplay("b.replay", "B", 70_000);
    addReplay("a.replay", "A", 80_000);
    addReplay("young.replay", "Y", 1_000);
    watcher.setIncludeExisting(true);
    await pass();

    expect(log()).toEqual([
      "info Folder has 3 replay(s). Existing files will be sent.",
      `info 3 candidate(s) in ${FOLDER}`,
      "ok a.replay: imported: g-a.replay",
      "ok b.replay: imported: g-b.replay",
    ]);
    expect(uploads()).toEqual(["a.replay", "b.replay"]);
    expect(ledger().records["a.replay"]).toEqual({
      digest: digestOf("A"),
      recordedAt: expect.any(Number),
      note: "imported: g-a.replay",
      size: 1,
      modifiedAt: T0 - 80_000,
    });
    expect(ledger().records["young.replay"]).toBeUndefined();
  });

  test("over an empty folder writes the five-line ledger", async () => {
    await pass();
    expect(bridge.text(LEDGER)).toBe(
      '{\n  "version": 1,\n  "initialized": true,\n  "records": {}\n}',
    );
  });

  test("choosing to send existing replays later takes up the baseline, oldest first", async () => {
    addReplay("new.replay", "N", 40_000);
    addReplay("old.replay", "O", 90_000);
    await pass();
    watcher.setIncludeExisting(true);
    await pass();
    expect(uploads()).toEqual(["old.replay", "new.replay"]);
  });

  test("a baseline replay modified later is sent without the choice", async () => {
    await baseline(["a.replay", "A"]);
    bridge.addFile(`${FOLDER}/a.replay`, "A2", Date.now() - OLD);
    await pass();
    expect(uploads()).toEqual(["a.replay"]);
  });
});

describe("which replays are read", () => {
  test.each([
    [19_999, false],
    [20_000, true],
  ])("last modified %i ms ago: read %s", async (age, read) => {
    await baseline();
    addReplay("m.replay", "M", age);
    await pass();
    expect(bridge.count("readFileKept")).toBe(read ? 1 : 0);
    expect(uploads()).toEqual(read ? ["m.replay"] : []);
  });

  test("a 0-byte replay is never uploaded, recorded or logged", async () => {
    await baseline();
    addReplay("empty.replay", "");
    await pass();
    await pass();
    expect(log()).toEqual([]);
    expect(ledger().records).toEqual({});
    expect(uploads()).toEqual([]);
  });

  test("a replay that cannot be opened stays a candidate without a record, its handle never leaked", async () => {
    await baseline();
    addReplay("locked.replay", "L");
    bridge.setUnreadable(`${FOLDER}/locked.replay`);
    await pass();
    expect(bridge.count("readFileKept")).toBe(0);
    expect(ledger().records).toEqual({});
    expect(bridge.openHandles).toBe(0);
  });

  test("exactly the cap is uploaded; one byte more is recorded once as too large, unread", async () => {
    await baseline();
    addReplay("cap.replay", new Uint8Array(MAX_REPLAY_BYTES), OLD);
    addReplay("big.replay", new Uint8Array(MAX_REPLAY_BYTES + 1), OLD - 1);
    await pass();
    await pass();

    expect(log()).toEqual([
      `info 2 candidate(s) in ${FOLDER}`,
      "ok cap.replay: imported: g-cap.replay",
      "warn big.replay: skipped (too large)",
    ]);
    expect(service.to(UPLOAD)[0].bytes!.length).toBeGreaterThan(MAX_REPLAY_BYTES);
    expect(bridge.calls.filter((c) => c.op === "readFileKept").map((c) => c.args[0])).toEqual([
      `${FOLDER}/cap.replay`,
    ]);
    expect(ledger().records["big.replay"]).toMatchObject({
      digest: null,
      note: "too large",
      size: MAX_REPLAY_BYTES + 1,
    });
  });
});

describe("a replay changing after it was listed", () => {
  test("one written to every 2 s during a long pass is sent once, complete", async () => {
    await baseline();
    for (const name of ["a", "b", "c"]) addReplay(`${name}.replay`, name.toUpperCase());
    // Listed young; three uploads with their pauses later its listing says it has settled.
    let content = "G";
    addReplay("g.replay", content, 19_000);
    const growing = setInterval(() => {
      content += "+";
      addReplay("g.replay", content, 0);
    }, 2_000);
    await pass();
    clearInterval(growing);
    expect(uploads()).toEqual(["a.replay", "b.replay", "c.replay"]);

    await vi.advanceTimersByTimeAsync(20_000);
    await pass();
    await pass();
    expect(uploads()).toEqual(["a.replay", "b.replay", "c.replay", "g.replay"]);
    const sent = Buffer.from(service.to(UPLOAD)[3].bytes!).toString("latin1");
    expect(sent).toContain(`\r\n\r\n${content}\r\n`);
    expect(ledger().records["g.replay"]).toMatchObject({ digest: digestOf(content) });
  });

  const PATH = `${FOLDER}/n.replay`;
  /** Runs `change` when the replay's path reaches `op` for the `nth` time in this pass. */
  function changeAt(op: string, nth: number, change: () => void) {
    let seen = 0;
    bridge.fail(op, (args) => {
      if (args[0] === PATH && ++seen === nth) change();
      return undefined;
    });
  }

  // The listing asks for the replay's info first; the check just before reading is the second.
  test.each<[string, string, number, () => void]>([
    ["grown before the check", "fileInfo", 2, () => bridge.addFile(PATH, "NN", Date.now() - OLD)],
    ["touched, same size", "fileInfo", 2, () => bridge.addFile(PATH, "M", Date.now() - OLD + 1)],
    ["vanished", "fileInfo", 2, () => bridge.remove(PATH)],
    ["grown while read", "readFileKept", 1, () => bridge.addFile(PATH, "NN", Date.now() - OLD)],
  ])("%s: not read or recorded, still a candidate", async (_, op, nth, change) => {
    await baseline();
    rebuildWatcher(async () => token, {});
    addReplay("n.replay", "N");
    changeAt(op, nth, change);
    await pass();
    expect(log()).toEqual([`info 1 candidate(s) in ${FOLDER}`]);
    expect(uploads()).toEqual([]);
    expect(ledger().records).toEqual({});
    expect(bridge.kept.size).toBe(0);

    bridge.failures.clear();
    bridge.addFile(PATH, "N2", Date.now() - OLD);
    await pass();
    expect(uploads()).toEqual(["n.replay"]);
  });

  test("quiet for less than 20 s when checked again: left for a later pass", async () => {
    await baseline();
    addReplay("a.replay", "A", 60_000);
    // Settled by its listing, but written to again 19 999 ms before it is checked.
    addReplay("n.replay", "N", 30_000);
    changeAt("fileInfo", 2, () => bridge.addFile(PATH, "N", Date.now() - 19_999));
    await pass();
    expect(uploads()).toEqual(["a.replay"]);
  });
});

describe("the ledger as found on disk", () => {
  test("a file that is not a ledger is kept aside, said so, and the first run follows", async () => {
    addReplay("a.replay", "A");
    bridge.addFile(LEDGER, '{"version":1,"initialized":true,"records":[]}');
    await pass();
    const aside = "sync-ledger.json.unreadable-20250301-180000";
    expect(log()).toEqual([
      `warn The upload history could not be read; it was kept as ${aside}.`,
      "info First run: 1 replay(s) already on disk were left in place. Only new matches will be sent.",
    ]);
    expect(bridge.text(`${BASE_DIRECTORIES.AppLocalData}/${aside}`)).toBe(
      '{"version":1,"initialized":true,"records":[]}',
    );
    expect(Object.keys(ledger().records)).toEqual(["a.replay"]);
  });

  test("a file that cannot be read ends the pass and stays as it was", async () => {
    const text = serializeLedger({ version: 1, initialized: true, records: {} });
    addReplay("a.replay", "A");
    bridge.addFile(LEDGER, text).setUnreadable(LEDGER);
    await pass();
    expect(log()).toEqual(["error Scan failed: Permission denied: sync-ledger.json"]);
    expect(bridge.text(LEDGER)).toBe(text);
    expect(bridge.count("writeFileText")).toBe(0);
  });

  test("a ledger whose existence check fails ends the pass and stays as it was", async () => {
    await baseline(["a.replay", "A"]);
    const text = bridge.text(LEDGER);
    addReplay("b.replay", "B");
    const failure = `failed to get information about ${LEDGER}: Input/output error`;
    bridge.failingChecks.set(LEDGER, failure);
    await pass();
    expect(log()).toEqual([`error Scan failed: ${failure}`]);
    expect(bridge.text(LEDGER)).toBe(text);
    expect(uploads()).toEqual([]);
  });

  test("an idle pass over an unchanged ledger does not read it", async () => {
    await baseline(["a.replay", "A"]);
    // Our own save is read back once, when its metadata has settled.
    await vi.advanceTimersByTimeAsync(12_000);
    await pass();
    const reads = bridge.count("readFileText");
    await pass();
    await pass();
    expect(bridge.count("readFileText")).toBe(reads);

    // Changed by another program: read again.
    const changed = ledger();
    addReplay("b.replay", "B");
    changed.records["b.replay"] = {
      ...changed.records["a.replay"],
      size: 1,
      modifiedAt: Date.now() - OLD,
    };
    bridge.addFile(LEDGER, serializeLedger(changed), Date.now() - 5_000);
    await pass();
    expect(bridge.count("readFileText")).toBe(reads + 1);
    expect(uploads()).toEqual([]);
  });
});

describe("another copy of the program", () => {
  test("a pass that cannot take the lock is skipped silently", async () => {
    await baseline();
    addReplay("a.replay", "A");
    bridge.lockedElsewhere.add(LOCK);
    const calls = bridge.calls.length;
    await pass();
    expect(log()).toEqual([]);
    expect(bridge.calls.slice(calls).map((call) => call.op)).toEqual(["fileExists", "lockFile"]);

    bridge.lockedElsewhere.clear();
    await pass();
    expect(uploads()).toEqual(["a.replay"]);
  });

  test("the lock is held while uploading", async () => {
    await baseline();
    addReplay("a.replay", "A");
    let held = 0;
    service.on(UPLOAD, () => {
      held = bridge.locks.size;
      return { status: 200, body: { status: "merged" } };
    });
    await pass();
    expect(held).toBe(1);
  });

  test.each<[string, () => void]>([
    ["nothing to do", () => {}],
    ["an upload", () => addReplay("a.replay", "A")],
    ["a failing listing", () => bridge.fail("listDirectory", "Input/output error (os error 5)")],
    [
      "a failing save",
      () => {
        addReplay("a.replay", "A");
        bridge.fail("writeFileText", "No space left on device (os error 28)");
      },
    ],
    ["a failing token", () => rebuildWatcher(() => Promise.reject(new Error("offline")))],
  ])("the lock is released after a pass with %s", async (_, arrange) => {
    await baseline();
    arrange();
    await pass();
    expect(bridge.count("lockFile")).toBeGreaterThan(1);
    expect(bridge.locks.size).toBe(0);
  });

  test("after ten minutes of passes without it, says so once, and again only after having it", async () => {
    await baseline();
    bridge.lockedElsewhere.add(LOCK);
    const said = () => log().filter((line) => line === `warn ${LOCK_HELD_ELSEWHERE}`).length;
    watcher.startWatching();
    await vi.advanceTimersByTimeAsync(LOCK_WAIT_NOTICE_MS - 12_000);
    expect(log()).toEqual(["info Auto-upload started."]);
    await vi.advanceTimersByTimeAsync(12_000);
    expect(log()).toEqual(["info Auto-upload started.", `warn ${LOCK_HELD_ELSEWHERE}`]);
    await vi.advanceTimersByTimeAsync(2 * LOCK_WAIT_NOTICE_MS);
    expect(said()).toBe(1);

    // One pass with the lock, then the other copy takes it for good again.
    bridge.lockedElsewhere.clear();
    await vi.advanceTimersByTimeAsync(12_000);
    bridge.lockedElsewhere.add(LOCK);
    await vi.advanceTimersByTimeAsync(LOCK_WAIT_NOTICE_MS);
    expect(said()).toBe(1);
    await vi.advanceTimersByTimeAsync(12_000);
    expect(said()).toBe(2);
  });

  test("a lock that cannot be taken ends the pass with Scan failed", async () => {
    await baseline();
    bridge.fail("lockFile", "Too many open files (os error 24)");
    await pass();
    expect(log()).toEqual(["error Scan failed: Too many open files (os error 24)"]);
    expect(bridge.count("readFileText")).toBe(0);
  });
});

describe("same content", () => {
  test("a replay renamed after its upload is recorded as a duplicate, not sent again", async () => {
    await baseline();
    addReplay("a.replay", "same");
    await pass();
    bridge.remove(`${FOLDER}/a.replay`);
    addReplay("renamed.replay", "same");
    await pass();

    expect(uploads()).toEqual(["a.replay"]);
    expect(log().slice(-1)).toEqual(["warn renamed.replay: already sent under another name"]);
    expect(ledger().records["renamed.replay"]).toMatchObject({
      digest: digestOf("same"),
      note: "duplicate contents",
    });
  });

  test("two identical new replays in one pass: the older is sent, the newer is a duplicate", async () => {
    await baseline();
    addReplay("second.replay", "twin", 30_000);
    addReplay("first.replay", "twin", 40_000);
    await pass();

    expect(uploads()).toEqual(["first.replay"]);
    expect(log()).toEqual([
      `info 2 candidate(s) in ${FOLDER}`,
      "ok first.replay: imported: g-first.replay",
      "warn second.replay: already sent under another name",
    ]);
  });

  test("a changed time with the same content refreshes the record and keeps its note", async () => {
    await baseline();
    addReplay("a.replay", "A");
    await pass();
    entries.length = 0;
    await vi.advanceTimersByTimeAsync(10_000);
    bridge.addFile(`${FOLDER}/a.replay`, "A", Date.now() - 25_000);
    await pass();

    expect(uploads()).toEqual(["a.replay"]);
    expect(log()).toEqual([`info 1 candidate(s) in ${FOLDER}`]);
    expect(ledger().records["a.replay"]).toEqual({
      digest: digestOf("A"),
      recordedAt: Date.now(),
      note: "imported: g-a.replay",
      size: 1,
      modifiedAt: Date.now() - 25_000,
    });
  });
});

describe("upload results", () => {
  test.each<[string, Reply | { reject: string }, string]>([
    ["401", { status: 401 }, "Not allowed to upload. Sign in again."],
    ["403 with an error", { status: 403, body: { error: "Banned for now." } }, "Banned for now."],
    ["429", { status: 429 }, "Upload failed (429)"],
    ["503", { status: 503 }, "Upload failed (503)"],
    ["a request that cannot be sent", { reject: "connection refused" }, "connection failed"],
  ])("%s: an error per pass, no record, tried again next pass", async (_, reply, message) => {
    await baseline();
    addReplay("a.replay", "A");
    service.on(UPLOAD, reply);
    await pass();
    await pass();

    expect(log()).toEqual(
      Array(2)
        .fill([`info 1 candidate(s) in ${FOLDER}`, `error a.replay: ${message}`])
        .flat(),
    );
    expect(service.to(UPLOAD)).toHaveLength(2);
    expect(ledger().records).toEqual({});
  });

  /** A watcher whose log callback notes whether the ledger file already held the replay. */
  function watchRecordOrder(name: string) {
    const recordedWhenLogged: Record<string, boolean> = {};
    rebuildWatcher(
      async () => token,
      { hash },
      (entry) => {
        entries.push(entry);
        recordedWhenLogged[entry.level] = bridge.text(LEDGER)!.includes(name);
      },
    );
    return recordedWhenLogged;
  }

  test("a final refusal is logged before it is recorded, and not tried again", async () => {
    await baseline();
    addReplay("a.replay", "A");
    service.on(UPLOAD, { status: 400, body: { error: "Not a Zor replay." } });
    const recordedWhenLogged = watchRecordOrder("a.replay");
    await pass();
    expect(recordedWhenLogged.error).toBe(false);
    await pass();

    expect(log()).toEqual([
      `info 1 candidate(s) in ${FOLDER}`,
      "error a.replay: Not a Zor replay.",
    ]);
    expect(service.to(UPLOAD)).toHaveLength(1);
    expect(ledger().records["a.replay"]).toMatchObject({
      digest: digestOf("A"),
      note: "Not a Zor replay.",
    });
  });

  test("a success is recorded before it is logged", async () => {
    await baseline();
    addReplay("a.replay", "A");
    const recordedWhenLogged = watchRecordOrder("a.replay");
    await pass();
    expect(recordedWhenLogged.ok).toBe(true);
  });

  test("every attempt is followed by a 5 000 ms pause", async () => {
    await baseline();
    addReplay("a.replay", "A", 50_000);
    addReplay("b.replay", "B", 40_000);
    service.on(UPLOAD, { status: 503 });
    const running = watcher.runOnce();
    await vi.advanceTimersByTimeAsync(0);
    expect(service.to(UPLOAD)).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(service.to(UPLOAD)).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(service.to(UPLOAD)).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(5_000);
    await running;
  });

  test("one token per pass, sent with every upload of that pass", async () => {
    await baseline();
    tokenRequests = 0;
    addReplay("a.replay", "A", 50_000);
    addReplay("b.replay", "B", 40_000);
    await pass();
    expect(tokenRequests).toBe(1);
    expect(service.to(UPLOAD).map((r) => r.headers["authorization"])).toEqual([
      "Bearer tok",
      "Bearer tok",
    ]);
  });
});

describe("passes and timer", () => {
  test("starts a pass at once and every 12 000 ms while watching", async () => {
    await baseline();
    const listings = () => bridge.count("listDirectory");
    const before = listings();
    watcher.startWatching();
    watcher.startWatching();
    await vi.advanceTimersByTimeAsync(0);
    expect(watcher.watching).toBe(true);
    expect(listings() - before).toBe(1);
    await vi.advanceTimersByTimeAsync(11_999);
    expect(listings() - before).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(listings() - before).toBe(2);

    watcher.stopWatching();
    watcher.stopWatching();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(listings() - before).toBe(2);
    expect(log()).toEqual(["info Auto-upload started.", "info Auto-upload stopped."]);
    expect(watcher.watching).toBe(false);
  });

  test("runOnce during a pass settles at once and starts nothing", async () => {
    await baseline();
    addReplay("a.replay", "A");
    let answer!: (reply: Reply) => void;
    service.on(UPLOAD, () => new Promise<Reply>((resolve) => (answer = resolve)));
    const first = watcher.runOnce();
    await vi.advanceTimersByTimeAsync(0);
    const listings = bridge.count("listDirectory");

    let secondDone = false;
    void watcher.runOnce().then(() => (secondDone = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(secondDone).toBe(true);
    expect(bridge.count("listDirectory")).toBe(listings);

    answer({ status: 200, body: { status: "merged" } });
    await vi.advanceTimersByTimeAsync(5_000);
    await first;
    expect(log()).toEqual([`info 1 candidate(s) in ${FOLDER}`, "ok a.replay: merged"]);
  });

  test("stopWatching during a pass lets it finish its candidates", async () => {
    await baseline();
    addReplay("a.replay", "A", 50_000);
    addReplay("b.replay", "B", 40_000);
    watcher.startWatching();
    await vi.advanceTimersByTimeAsync(0);
    expect(uploads()).toEqual(["a.replay"]);
    watcher.stopWatching();
    await vi.advanceTimersByTimeAsync(10_000);

    expect(uploads()).toEqual(["a.replay", "b.replay"]);
    expect(log()).toEqual([
      "info Auto-upload started.",
      `info 2 candidate(s) in ${FOLDER}`,
      "ok a.replay: imported: g-a.replay",
      "info Auto-upload stopped.",
      "ok b.replay: imported: g-b.replay",
    ]);
  });

  test("log entries carry the time they were made", async () => {
    watcher.setFolder("");
    await vi.advanceTimersByTimeAsync(1_234);
    await pass();
    expect(entries).toEqual([{ at: T0 + 1_234, level: "error", text: "No folder selected." }]);
  });

  test.each([
    ["an empty folder setting", "", "error No folder selected."],
    ["a missing folder", "/nowhere/demos", "error Replay folder not found: /nowhere/demos"],
  ])("%s is reported on every pass", async (_, folder, text) => {
    watcher.setFolder(folder);
    watcher.startWatching();
    await vi.advanceTimersByTimeAsync(24_000);
    expect(log()).toEqual(["info Auto-upload started.", text, text, text]);
  });
});

describe("failures during a pass", () => {
  const candidates = `info 1 candidate(s) in ${FOLDER}`;
  const refusing = (message: string) => () => {
    rebuildWatcher(() => Promise.reject(new Error(message)));
  };

  test.each<[string, () => void, string[]]>([
    [
      "a refused folder",
      () => bridge.fail("fileExists", `forbidden path: ${FOLDER}`),
      [`error Scan failed: forbidden path: ${FOLDER}`],
    ],
    [
      "a failing listing",
      () => bridge.fail("listDirectory", "Permission denied (os error 13)"),
      ["error Scan failed: Permission denied (os error 13)"],
    ],
    [
      "a file vanishing before its info",
      () => bridge.fail("fileInfo", "No such file or directory (os error 2)"),
      ["error Scan failed: No such file or directory (os error 2)"],
    ],
    [
      "a token refresh that cannot be sent",
      refusing("refresh unreachable"),
      ["error Scan failed: refresh unreachable"],
    ],
    [
      "a ledger that cannot be saved",
      () => bridge.fail("writeFileText", "Read-only file system (os error 30)"),
      [candidates, "error Scan failed: Read-only file system (os error 30)"],
    ],
  ])("%s ends the pass with Scan failed and the plain text", async (_, arrange, expected) => {
    await baseline();
    addReplay("a.replay", "A");
    arrange();
    await pass();
    expect(log()).toEqual(expected);

    // The guard is released: the next pass runs normally.
    bridge.failures.clear();
    rebuildWatcher(async () => null);
    await pass();
    expect(uploads().slice(-1)).toEqual(["a.replay"]);
  });

  test("records saved before a failure stay; the rest of the pass is dropped", async () => {
    await baseline();
    addReplay("a.replay", "A", 50_000);
    addReplay("b.replay", "B", 40_000);
    let writes = 0;
    bridge.fail("writeFileText", () =>
      ++writes === 2 ? "No space left on device (os error 28)" : undefined,
    );
    await pass();

    expect(log()).toEqual([
      `info 2 candidate(s) in ${FOLDER}`,
      "ok a.replay: imported: g-a.replay",
      "error Scan failed: No space left on device (os error 28)",
    ]);
    expect(Object.keys(ledger().records)).toEqual(["a.replay"]);
  });

  test("a failure value that is not an error is turned into text", async () => {
    await baseline();
    rebuildWatcher(() => Promise.reject({ toString: () => "odd failure" }));
    await pass();
    expect(log()).toEqual(["error Scan failed: odd failure"]);
  });
});

describe("listReplays", () => {
  test("lists regular .replay files in any letter case, oldest first, ties in listing order", async () => {
    bridge.addFile(`${FOLDER}/c.REPLAY`, "c", 300);
    bridge.addFile(`${FOLDER}/b.replay`, "bb", 100);
    bridge.addFile(`${FOLDER}/a.Replay`, "a", 100);
    bridge.addFile(`${FOLDER}/n.replay`, "n", null);
    bridge.addFile(`${FOLDER}/x.replay.tmp`, "x", 1);
    bridge.addFile(`${FOLDER}/notes.txt`, "x", 1);
    bridge.addDir(`${FOLDER}/dir.replay`);
    bridge.addSymlink(`${FOLDER}/link.replay`, `${FOLDER}/b.replay`);

    await expect(listReplays(FOLDER)).resolves.toEqual([
      { name: "n.replay", path: `${FOLDER}/n.replay`, size: 1, modifiedAt: 0 },
      { name: "b.replay", path: `${FOLDER}/b.replay`, size: 2, modifiedAt: 100 },
      { name: "a.Replay", path: `${FOLDER}/a.Replay`, size: 1, modifiedAt: 100 },
      { name: "c.REPLAY", path: `${FOLDER}/c.REPLAY`, size: 1, modifiedAt: 300 },
    ]);
  });

  test("a missing folder lists nothing", async () => {
    await expect(listReplays("/nowhere")).resolves.toEqual([]);
  });

  test.each([0, 1, 2_000])(
    "%i replays cost one listing and at most one info round trip",
    async (n) => {
      for (let i = 0; i < n; i++) bridge.addFile(`${FOLDER}/r${i}.replay`, "x", i);
      bridge.addFile(`${FOLDER}/notes.txt`, "x", 1);
      const listed = await listReplays(FOLDER);
      expect(listed.map((r) => r.path)).toEqual(
        Array.from({ length: n }, (_, i) => `${FOLDER}/r${i}.replay`),
      );
      expect(bridge.count("listDirectory")).toBe(1);
      expect(bridge.count("folderFileInfo")).toBe(n === 0 ? 0 : 1);
      expect(bridge.count("joinPath")).toBe(0);
    },
  );

  test("fails with the first failure in listing order, whatever finishes first", async () => {
    for (let i = 0; i < 100; i++)
      bridge.addFile(`${FOLDER}/r${String(i).padStart(3, "0")}.replay`, "x", i);
    const info = bridge.fileInfo.bind(bridge);
    bridge.fileInfo = async (path) => {
      const index = Number(/r(\d+)/.exec(path)![1]);
      // Later files answer sooner, so completion order is the reverse of listing order.
      for (let turn = 0; turn < 100 - index; turn++) await Promise.resolve();
      if (index === 5 || index === 20) throw `vanished: ${index}`;
      return info(path);
    };
    await expect(listReplays(FOLDER)).rejects.toBe("vanished: 5");
  });

  test("many files keep their order and data", async () => {
    for (let i = 0; i < 500; i++)
      bridge.addFile(`${FOLDER}/r${i}.replay`, "x".repeat(i % 7), 1_000 - (i % 10));
    const listed = await listReplays(FOLDER);
    const expected = Array.from({ length: 500 }, (_, i) => ({ i, t: 1_000 - (i % 10) }))
      .sort((a, b) => a.t - b.t)
      .map(({ i }) => `r${i}.replay:${i % 7}`);
    expect(listed.map((r) => `${r.name}:${r.size}`)).toEqual(expected);
  });
});

describe("locateReplayFolder and sha256Hex", () => {
  test("on Windows forms the folder below local data, existing or not", async () => {
    const windows = new FakeBridge("\\");
    setBridge(windows);
    await expect(locateReplayFolder()).resolves.toBe(
      `${BASE_DIRECTORIES.LocalData}\\Zor\\Saved\\Demos`,
    );
    expect(windows.count("fileExists")).toBe(0);
    expect(windows.count("command")).toBe(0);
  });

  test.each([["/games/zor/Demos"], [null]])(
    "elsewhere answers the command's %s",
    async (answer) => {
      bridge.commands.set("zor_demos_folder", () => answer);
      await expect(locateReplayFolder()).resolves.toBe(answer);
      expect(bridge.calls.find((c) => c.op === "command")!.args).toEqual([
        "zor_demos_folder",
        undefined,
      ]);
    },
  );

  test("a failing command is passed on", async () => {
    bridge.fail("command", "command failed");
    await expect(locateReplayFolder()).rejects.toBe("command failed");
  });

  test.each([
    ["", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    ["abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
  ])("sha256Hex(%j)", async (text, expected) => {
    vi.useRealTimers();
    await expect(sha256Hex(new TextEncoder().encode(text))).resolves.toBe(expected);
  });
});

describe("native content of a read replay", () => {
  // Each arrangement runs after a baseline; the replay "n.replay" (content "N") is then handled.
  test.each<[string, () => void, string[]]>([
    ["uploaded", () => {}, ["ok n.replay: imported: g-n.replay"]],
    [
      "a duplicate of a recorded content",
      () => {
        addReplay("first.replay", "N", OLD + 1_000);
      },
      [
        "ok first.replay: imported: g-first.replay",
        "warn n.replay: already sent under another name",
      ],
    ],
    [
      "a retry",
      () => {
        service.on(UPLOAD, { status: 503 });
      },
      ["error n.replay: Upload failed (503)"],
    ],
    [
      "a final refusal",
      () => {
        service.on(UPLOAD, { status: 400, body: { error: "Corrupt." } });
      },
      ["error n.replay: Corrupt."],
    ],
    [
      "a failing digest",
      () => {
        bridge.fail("bytesDigest", "digest failed");
      },
      ["error Scan failed: digest failed"],
    ],
    [
      "a ledger that cannot be saved after the upload",
      () => {
        bridge.fail("writeFileText", "No space left on device (os error 28)");
      },
      ["error Scan failed: No space left on device (os error 28)"],
    ],
  ])("%s: the kept buffer is released", async (_, arrange, expected) => {
    await baseline();
    // The default hasher: kept content is hashed by the shell.
    rebuildWatcher(async () => token, {});
    addReplay("n.replay", "N");
    arrange();
    await pass();

    expect(log().slice(1)).toEqual(expected);
    expect(bridge.count("readFileKept")).toBeGreaterThan(0);
    expect(bridge.count("readFileBytes")).toBe(0);
    expect(bridge.kept.size).toBe(0);
  });

  test("an unchanged content under the same name is refreshed and released", async () => {
    await baseline();
    addReplay("n.replay", "N");
    await pass();
    bridge.addFile(`${FOLDER}/n.replay`, "N", Date.now() - OLD + 5);
    entries.length = 0;
    await pass();
    expect(log()).toEqual([`info 1 candidate(s) in ${FOLDER}`]);
    expect(uploads()).toEqual(["n.replay"]);
    expect(bridge.kept.size).toBe(0);
  });

  test("a read that fails skips the replay silently and keeps nothing", async () => {
    await baseline();
    addReplay("n.replay", "N");
    bridge.fail("readFileKept", "Input/output error (os error 5)");
    await pass();
    expect(log()).toEqual([`info 1 candidate(s) in ${FOLDER}`]);
    expect(ledger().records).toEqual({});
    expect(bridge.kept.size).toBe(0);
  });

  test("a release that fails does not change the outcome", async () => {
    await baseline();
    addReplay("n.replay", "N");
    bridge.fail("closeHandle", (args) => (bridge.kept.has(args[0] as number) ? "gone" : undefined));
    await pass();
    expect(log()).toEqual([
      `info 1 candidate(s) in ${FOLDER}`,
      "ok n.replay: imported: g-n.replay",
    ]);
  });

  test("the default hasher asks the shell once and records its digest", async () => {
    await baseline();
    rebuildWatcher(async () => token, {});
    addReplay("n.replay", "N");
    await pass();
    expect(bridge.count("bytesDigest")).toBe(1);
    expect(ledger().records["n.replay"].digest).toBe(digestOf("N"));
  });

  test("an injected hasher decides the digest", async () => {
    await baseline();
    const fixed = "f".repeat(64);
    rebuildWatcher(async () => token, { hash: async () => fixed });
    addReplay("a.replay", "A", OLD + 1_000);
    addReplay("b.replay", "B");
    await pass();
    expect(bridge.count("bytesDigest")).toBe(0);
    expect(ledger().records["a.replay"].digest).toBe(fixed);
    expect(log().slice(1)).toEqual([
      "ok a.replay: imported: g-a.replay",
      "warn b.replay: already sent under another name",
    ]);
    expect(bridge.kept.size).toBe(0);
  });
});
