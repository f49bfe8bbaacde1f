import type { FileInfo, NativeBridge, PathOptions } from "../native/types";
import { requireBridge } from "./host";

export interface LedgerRecord {
  /** SHA-256 of the content, 64 lowercase hex digits; null when the content was never read. */
  digest: string | null;
  recordedAt: number;
  note: string;
  size: number;
  modifiedAt: number;
}

export interface SyncLedger {
  version: 1;
  initialized: boolean;
  /** Keyed by the file name exactly as listed. */
  records: Record<string, LedgerRecord>;
}

/** What a record is made from: a listed replay. */
export interface ListedFile {
  name: string;
  size: number;
  modifiedAt: number;
}

export const LEDGER_FILE = "sync-ledger.json";
export const BASELINE_NOTE = "present before watching started";

const IN_APP_DATA: PathOptions = { baseDir: "AppLocalData" };

export function emptyLedger(): SyncLedger {
  return { version: 1, initialized: false, records: {} };
}

/** The ledger a text holds, or null when the text is not a ledger. */
export function readLedgerText(text: string): SyncLedger | null {
  let value: unknown;
  try {
    // A byte-order mark some editors put before the JSON does not make the ledger unreadable.
    value = JSON.parse(text.startsWith("\uFEFF") ? text.slice(1) : text);
  } catch {
    return null;
  }
  if (!isPlainObject(value)) return null;
  // An array as records would take new records as named members and drop them when saved.
  if (value.version !== 1 || !isPlainObject(value.records)) return null;
  return {
    version: 1,
    initialized: Boolean(value.initialized),
    records: value.records as Record<string, LedgerRecord>,
  };
}

export function parseLedger(text: string): SyncLedger {
  return readLedgerText(text) ?? emptyLedger();
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== "object" || value === null) return false;
  const prototype = Object.getPrototypeOf(value);
  return prototype === Object.prototype || prototype === null;
}

/** The file's exact text: members in their fixed order, two-space indent, no final newline. */
export function serializeLedger(ledger: SyncLedger): string {
  return JSON.stringify(
    { version: ledger.version, initialized: ledger.initialized, records: ledger.records },
    null,
    2,
  );
}

/**
 * A file changed again within the file system's timestamp granularity can keep its size and
 * times; metadata read this soon after the last change does not vouch for the content.
 */
export const SETTLED_STAMP_MS = 2_000;

interface LoadedLedger {
  /** The bridge it came through: another bridge is another file system. */
  bridge: NativeBridge;
  ledger: SyncLedger;
  /** The text the ledger was read from or last written as. */
  text: string;
  /** The file's stamp when that text was read; null right after our own save. */
  stamp: string | null;
  /** Whether an unchanged stamp proves an unchanged file. */
  settled: boolean;
}

// The ledger as last loaded or saved: a pass over an unchanged file skips reading and parsing it.
let loaded: LoadedLedger | null = null;

/** Makes the next load read the file again: the ledger in memory may hold unsaved changes. */
export function forgetLoadedLedger(): void {
  loaded = null;
}

function stampOf(info: FileInfo): string {
  return info.stamp ?? `${info.size}:${info.mtime}`;
}

/** "sync-ledger.json.unreadable-20250301-180000", in local time. */
export function setAsideName(at: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  const date = `${at.getFullYear()}${two(at.getMonth() + 1)}${two(at.getDate())}`;
  const time = `${two(at.getHours())}${two(at.getMinutes())}${two(at.getSeconds())}`;
  return `${LEDGER_FILE}.unreadable-${date}-${time}`;
}

/**
 * Loads the ledger. Only a missing file is an empty ledger; a file that cannot be checked or read
 * rejects and is left as it is; a file that is read but is not a ledger is renamed aside (its
 * name is passed to `onSetAside`) and an empty ledger answered.
 */
export async function loadLedger(
  onSetAside: (name: string) => void = () => undefined,
): Promise<SyncLedger> {
  const bridge = requireBridge();
  // A check that fails (an I/O error, a stale handle on a network home) is no answer: taken for
  // "no ledger", the first run's save would replace every record.
  if (!(await bridge.fileExists(LEDGER_FILE, { ...IN_APP_DATA, reportErrors: true }))) {
    loaded = null;
    return emptyLedger();
  }
  // Anything else in the ledger's place (a folder, say) fails in the read, with the shell's text.
  const info = await bridge.fileInfo(LEDGER_FILE, IN_APP_DATA);
  const stamp = stampOf(info);
  if (loaded?.bridge !== bridge) loaded = null;
  if (loaded !== null && loaded.settled && loaded.stamp === stamp) return loaded.ledger;

  const observedAt = Date.now();
  const text = await bridge.readFileText(LEDGER_FILE, IN_APP_DATA);
  // A restore can set the modification time back, not the change time: the later one counts.
  const changedAt = info.mtime === null ? null : Math.max(info.mtime, info.ctime ?? 0);
  const settled = changedAt !== null && observedAt - changedAt >= SETTLED_STAMP_MS;
  if (loaded !== null && loaded.text === text) {
    // Our own save read back, or a rewrite with the same text: the parsed ledger still holds.
    loaded = { ...loaded, stamp, settled };
    return loaded.ledger;
  }
  const ledger = readLedgerText(text);
  if (ledger === null) {
    loaded = null;
    const name = setAsideName(new Date(observedAt));
    // Renamed, not copied: the bytes stay exactly as found, even where they are not UTF-8.
    await bridge.renameFile(LEDGER_FILE, name, IN_APP_DATA);
    onSetAside(name);
    return emptyLedger();
  }
  loaded = { bridge, ledger, text, stamp, settled };
  return ledger;
}

export async function saveLedger(ledger: SyncLedger): Promise<void> {
  const bridge = requireBridge();
  // Whatever happens below, the file is no longer known to match what was loaded.
  loaded = null;
  const directory = await bridge.resolveBaseDirectory("AppLocalData");
  await bridge.makeDirectory(directory, { recursive: true });
  const text = serializeLedger(ledger);
  await bridge.writeFileText(LEDGER_FILE, text, IN_APP_DATA);
  // Its stamp is taken at the next load, which reads the file once more: a change made just
  // after this write could otherwise hide behind the same size and times.
  loaded = { bridge, ledger, text, stamp: null, settled: false };
}

export const LOCK_FILE = "sync-ledger.lock";
/** The bridge for which the ledger's folder was made. */
let lockFolderMadeFor: NativeBridge | null = null;

/**
 * Takes the lock that keeps other copies of the program away from the ledger, without waiting.
 * Answers its release, or null when another process holds it.
 */
export async function lockLedger(): Promise<(() => Promise<void>) | null> {
  const bridge = requireBridge();
  let handle: number | null;
  try {
    if (lockFolderMadeFor !== bridge) {
      await bridge.makeDirectory(await bridge.resolveBaseDirectory("AppLocalData"), {
        recursive: true,
      });
      lockFolderMadeFor = bridge;
    }
    handle = await bridge.lockFile(LOCK_FILE, IN_APP_DATA);
  } catch (failure) {
    // The folder may have gone; make it again next time.
    lockFolderMadeFor = null;
    throw failure;
  }
  if (handle === null) return null;
  const held = handle;
  // Closing can only fail for a handle that is already gone, and with it the lock.
  return () => bridge.closeHandle(held).catch(() => undefined);
}

export function makeRecord(
  replay: ListedFile,
  digest: string | null,
  note: string,
  recordedAt: number = Date.now(),
): LedgerRecord {
  return { digest, recordedAt, note, size: replay.size, modifiedAt: replay.modifiedAt };
}

/** The record stored under a name; inherited object members never count as records. */
export function recordFor(ledger: SyncLedger, name: string): LedgerRecord | null {
  return Object.hasOwn(ledger.records, name) ? ledger.records[name] : null;
}

export function storeRecord(ledger: SyncLedger, name: string, record: LedgerRecord): void {
  // defineProperty, so that no file name can reach the records object's prototype.
  Object.defineProperty(ledger.records, name, {
    value: record,
    enumerable: true,
    writable: true,
    configurable: true,
  });
}

export async function recordBaseline(
  ledger: SyncLedger,
  replays: readonly ListedFile[],
  now: number = Date.now(),
): Promise<number> {
  for (const replay of replays) {
    if (recordFor(ledger, replay.name) === null) {
      storeRecord(ledger, replay.name, makeRecord(replay, null, BASELINE_NOTE, now));
    }
  }
  ledger.initialized = true;
  await saveLedger(ledger);
  return replays.length;
}

export function knownDigests(ledger: SyncLedger): Set<string> {
  const digests = new Set<string>();
  for (const record of Object.values(ledger.records)) {
    const digest = (record as Partial<LedgerRecord> | null)?.digest;
    if (typeof digest === "string" && digest !== "") digests.add(digest);
  }
  return digests;
}

export function isUnchanged(record: LedgerRecord | null | undefined, replay: ListedFile): boolean {
  return record != null && record.size === replay.size && record.modifiedAt === replay.modifiedAt;
}

export function isBaselineRecord(record: LedgerRecord | null | undefined): boolean {
  return record != null && record.digest === null && record.note === BASELINE_NOTE;
}
