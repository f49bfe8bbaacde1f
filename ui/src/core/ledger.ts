import type { PathOptions } from "../native/types";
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

export function parseLedger(text: string): SyncLedger {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return emptyLedger();
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return emptyLedger();
  const stored = value as Record<string, unknown>;
  if (stored.version !== 1 || typeof stored.records !== "object" || stored.records === null) {
    return emptyLedger();
  }
  return {
    version: 1,
    initialized: Boolean(stored.initialized),
    records: stored.records as Record<string, LedgerRecord>,
  };
}

/** The file's exact text: members in their fixed order, two-space indent, no final newline. */
export function serializeLedger(ledger: SyncLedger): string {
  return JSON.stringify(
    { version: ledger.version, initialized: ledger.initialized, records: ledger.records },
    null,
    2,
  );
}

export async function loadLedger(): Promise<SyncLedger> {
  const bridge = requireBridge();
  if (!(await bridge.fileExists(LEDGER_FILE, IN_APP_DATA))) return emptyLedger();
  let text: string;
  try {
    text = await bridge.readFileText(LEDGER_FILE, IN_APP_DATA);
  } catch {
    return emptyLedger();
  }
  return parseLedger(text);
}

export async function saveLedger(ledger: SyncLedger): Promise<void> {
  const bridge = requireBridge();
  const directory = await bridge.resolveBaseDirectory("AppLocalData");
  await bridge.makeDirectory(directory, { recursive: true });
  await bridge.writeFileText(LEDGER_FILE, serializeLedger(ledger), IN_APP_DATA);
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
