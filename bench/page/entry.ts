// Loaded into the running application's page by the benchmark (test builds only, over
// WebDriver): drives the interface's own core modules against the real bridge and times them.
import { bridgeOver, createNativeBridge } from "../../ui/src/native/bridge";
import { setBridge, requireBridge } from "../../ui/src/core/host";
import {
  ledgerPieces,
  loadLedger,
  makeRecord,
  saveLedger,
  serializeLedger,
  storeRecord,
} from "../../ui/src/core/ledger";
import { listReplays, ReplayWatcher, type LogEntry } from "../../ui/src/core/watcher";

/** Mean milliseconds per call of `count` calls made one after the other. */
async function perCall(call: () => Promise<unknown>, count: number): Promise<number> {
  const started = performance.now();
  for (let i = 0; i < count; i++) await call();
  return (performance.now() - started) / count;
}

/** The bridge over the hand-off the benchmark put in place before this bundle loaded (the
 * interface took the shell's own; test builds keep a copy under another name). */
export function install(): void {
  setBridge(createNativeBridge());
}

/** Mean round trip of a tiny native call, per batch. */
export async function bridgeRoundTrips(batches: number, count: number): Promise<number[]> {
  const bridge = requireBridge();
  const call = () => bridge.fileExists("sync-ledger.json", { baseDir: "AppLocalData" });
  await perCall(call, 100);
  const result: number[] = [];
  for (let i = 0; i < batches; i++) result.push(await perCall(call, count));
  return result;
}

/**
 * Where a round trip's time goes, in microseconds per call: the shell's bare answer (a message
 * that is not text is refused at once, nothing dispatched), the whole native side (the message the
 * wrapper would send, posted by hand), the wrapper alone (over a transport that answers at once),
 * and the wrapper with the shell.
 */
export async function profileBridge(count: number): Promise<Record<string, number>> {
  const shell = (window as unknown as { __orvaneTestShell: { secret: string } }).__orvaneTestShell;
  const handler = (
    window as unknown as {
      webkit: { messageHandlers: { orvane: { postMessage(m: unknown): Promise<unknown> } } };
    }
  ).webkit.messageHandlers.orvane;
  const message = JSON.stringify({
    secret: shell.secret,
    op: "file_exists",
    args: { path: "sync-ledger.json", baseDir: "AppLocalData" },
  });
  const answered = Promise.resolve('{"ok":true,"value":true}');
  const offline = bridgeOver(
    {
      post: () => answered,
      fetchBytes: () => Promise.reject("unused"),
      stageBytes: () => Promise.reject("unused"),
    },
    shell.secret,
    "/",
    ":",
  );
  const bridge = requireBridge();
  const steps: Record<string, () => Promise<unknown>> = {
    shellRefusal: () => handler.postMessage(0),
    native: async () => JSON.parse(String(await handler.postMessage(message))),
    wrapperAlone: () => offline.fileExists("sync-ledger.json", { baseDir: "AppLocalData" }),
    whole: () => bridge.fileExists("sync-ledger.json", { baseDir: "AppLocalData" }),
  };
  const totals: Record<string, number[]> = {};
  // Interleaved rounds, so a busy moment of the machine does not land on one step only.
  for (let round = 0; round < 5; round++) {
    for (const [name, step] of Object.entries(steps)) {
      (totals[name] ??= []).push(await perCall(step, count));
    }
  }
  const median = (values: number[]) => [...values].sort((a, b) => a - b)[2];
  return Object.fromEntries(
    Object.entries(totals).map(([name, values]) => [name, median(values) * 1000]),
  );
}

/** One watcher pass over `folder`; answers its milliseconds and what it logged. */
export async function timePass(
  folder: string,
): Promise<{ ms: number; started: number; log: LogEntry[] }> {
  const log: LogEntry[] = [];
  const watcher = new ReplayWatcher(
    async () => null,
    (entry) => log.push(entry),
    { pause: async () => {} },
  );
  watcher.setFolder(folder);
  const started = performance.timeOrigin + performance.now();
  const t0 = performance.now();
  await watcher.runOnce();
  return { ms: performance.now() - t0, started, log };
}

/**
 * Loads the ledger, saves it once (the first save after loading), then times `runs` saves as the
 * watcher makes them, each after one handled replay, and the whole text alone.
 */
export async function timeSaves(
  runs: number,
): Promise<{ first: number; saves: number[]; texts: number[] }> {
  const ledger = await loadLedger();
  let t0 = performance.now();
  await saveLedger(ledger);
  const first = performance.now() - t0;
  const saves: number[] = [];
  const texts: number[] = [];
  for (let i = 0; i < runs; i++) {
    const replay = { name: `bench-${i}.replay`, size: 1000 + i, modifiedAt: Date.now() };
    storeRecord(ledger, replay.name, makeRecord(replay, "f".repeat(64), "imported"));
    t0 = performance.now();
    await saveLedger(ledger);
    saves.push(performance.now() - t0);
    t0 = performance.now();
    serializeLedger(ledger);
    texts.push(performance.now() - t0);
  }
  return { first, saves, texts };
}

/**
 * Milliseconds of each step of a save after one handled replay, for finding where time goes (the
 * ledger was saved once before, so the shell keeps its text).
 */
export async function profileSave(): Promise<Record<string, number>> {
  const bridge = requireBridge();
  const ledger = await loadLedger();
  await saveLedger(ledger);
  const steps: Record<string, number> = {};
  const step = async <T>(name: string, work: () => Promise<T> | T): Promise<T> => {
    const t0 = performance.now();
    const value = await work();
    steps[name] = performance.now() - t0;
    return value;
  };
  const replay = { name: "profiled.replay", size: 1, modifiedAt: Date.now() };
  storeRecord(ledger, replay.name, makeRecord(replay, "f".repeat(64), "imported"));
  const directory = await step("resolveBaseDirectory", () =>
    bridge.resolveBaseDirectory("AppLocalData"),
  );
  await step("makeDirectory", () => bridge.makeDirectory(directory, { recursive: true }));
  const pieces = await step("pieces", () => ledgerPieces(ledger));
  await step("writeFileText", () =>
    bridge.writeFileText("sync-ledger.json", pieces, { baseDir: "AppLocalData" }),
  );
  // For comparison: the whole text at once, and the same write with a small text.
  await step("wholeText", () => serializeLedger(ledger));
  await step("writeSmallText", () =>
    bridge.writeFileText("bench-small.json", "{}", { baseDir: "AppLocalData" }),
  );
  return steps;
}

/** Milliseconds of each step of a pass's listing and ledger load, for finding where time goes. */
export async function profilePass(folder: string): Promise<Record<string, number>> {
  const bridge = requireBridge();
  const steps: Record<string, number> = {};
  const step = async <T>(name: string, work: () => Promise<T>): Promise<T> => {
    const t0 = performance.now();
    const value = await work();
    steps[name] = performance.now() - t0;
    return value;
  };
  await step("fileExists", () => bridge.fileExists(folder));
  await step("loadLedger", () => loadLedger());
  const text = await step("readFileText", () =>
    bridge.readFileText("sync-ledger.json", { baseDir: "AppLocalData" }),
  );
  await step("parse", async () => JSON.parse(text));
  const whole = await step("scanFolderWhole", () => bridge.scanFolder(folder, ".replay", null));
  await step("scanFolderSince", () => bridge.scanFolder(folder, ".replay", whole.listing));
  await step("listReplays", () => listReplays(folder));
  return steps;
}
