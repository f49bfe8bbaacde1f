import type { KeptBytes, NativeBridge, ScannedFile } from "../native/types";
import { requireBridge, getBridge } from "./host";
import { asBufferSource, toHex } from "./bytes";
import {
  forgetLoadedLedger,
  isBaselineRecord,
  isUnchanged,
  knownDigests,
  loadLedger,
  lockLedger,
  makeRecord,
  recordBaseline,
  recordFor,
  saveLedger,
  storeRecord,
  type SyncLedger,
} from "./ledger";
import { uploadKept } from "./upload";

export type LogLevel = "info" | "ok" | "warn" | "error";

export interface LogEntry {
  /** Milliseconds since the Unix epoch. */
  at: number;
  level: LogLevel;
  text: string;
}

export interface ReplayFile {
  name: string;
  path: string;
  size: number;
  /** Whole milliseconds since the Unix epoch; 0 when the platform reports none. */
  modifiedAt: number;
}

export type TokenSupplier = () => Promise<string | null | undefined>;

export const SCAN_INTERVAL_MS = 12_000;
export const SETTLE_MS = 20_000;
export const UPLOAD_PAUSE_MS = 5_000;
export const MAX_REPLAY_BYTES = 40 * 1024 * 1024;
export const REPLAY_SUFFIX = ".replay";
export const WINDOWS_DEMOS_SEGMENTS = ["Zor", "Saved", "Demos"] as const;
export const DEMOS_FOLDER_COMMAND = "zor_demos_folder";
/** Passes refused the ledger's lock for this long in a row are worth a word. */
export const LOCK_WAIT_NOTICE_MS = 600_000;
export const LOCK_HELD_ELSEWHERE = "Another copy of the uploader is using this folder.";

/** What the watcher needs from its surroundings; tests replace these. */
export interface WatcherDeps {
  now(): number;
  setInterval(tick: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  pause(ms: number): Promise<void>;
  /** SHA-256 hex of a replay's content, which the shell keeps. */
  hash(content: KeptBytes): Promise<string>;
}

const defaultDeps: WatcherDeps = {
  now: () => Date.now(),
  // Looked up at call time, so fake timers installed later still apply.
  setInterval: (tick, ms) => setInterval(tick, ms),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
  pause: (ms) => new Promise<void>((resolve) => setTimeout(resolve, ms)),
  hash: (content) => requireBridge().bytesDigest(content.rid),
};

/** The text after "Scan failed: ": native calls reject with plain texts, kept as they are. */
export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  try {
    return String(failure);
  } catch {
    return "unknown failure";
  }
}

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", asBufferSource(bytes));
  return toHex(new Uint8Array(digest));
}

interface Scanned {
  bridge: NativeBridge;
  folder: string;
  /** The shell's number for this listing: the next scan need only say what changed since. */
  listing: number;
  /** In the folder's order, and oldest first. */
  files: ReplayFile[];
  sorted: readonly ReplayFile[];
}

// The folder's listing as last scanned: an idle pass over thousands of replays gets back only
// the few that changed, if any.
let scanned: Scanned | null = null;

export async function listReplays(folder: string): Promise<readonly ReplayFile[]> {
  const bridge = requireBridge();
  if (!(await bridge.fileExists(folder))) return [];
  let held = scanned?.bridge === bridge && scanned.folder === folder ? scanned : null;
  // Until the answer is applied, what the page holds and what the shell kept may differ.
  scanned = null;
  const replay = ([name, size, mtime]: ScannedFile): ReplayFile =>
    Object.freeze({ name, path: joinName(bridge, folder, name), size, modifiedAt: mtime });

  let answer = await bridge.scanFolder(folder, REPLAY_SUFFIX, held?.listing ?? null);
  if (answer.since !== undefined && answer.since !== held?.listing) {
    // Runs of a listing this page does not hold: ask for the whole.
    held = null;
    answer = await bridge.scanFolder(folder, REPLAY_SUFFIX, null);
  }
  const [only] = answer.files;
  if (held && answer.files.length === 1 && only[0] === 0 && only[1] === held.files.length) {
    // Nothing changed: what the page holds stands, as it is.
    scanned = { ...held, listing: answer.listing };
    return held.sorted;
  }
  const files: ReplayFile[] = [];
  for (const part of answer.files) {
    if (typeof part[0] === "string") files.push(replay(part as ScannedFile));
    else for (let i = part[0]; i < part[1]; i++) files.push(held!.files[i]);
  }
  // Array sort is stable: equal times keep the listing's order. Frozen, so that it can be handed
  // out again as it is.
  const sorted = Object.freeze([...files].sort((a, b) => a.modifiedAt - b.modifiedAt));
  scanned = { bridge, folder, listing: answer.listing, files, sorted };
  return sorted;
}

/** The folder and a name joined as join_path joins them. */
function joinName(bridge: NativeBridge, folder: string, name: string): string {
  if (folder === "") return name;
  return folder.endsWith(bridge.pathSeparator)
    ? folder + name
    : folder + bridge.pathSeparator + name;
}

export async function canOpenForReading(path: string): Promise<boolean> {
  const bridge = requireBridge();
  try {
    const handle = await bridge.openFile(path);
    await bridge.closeHandle(handle);
    return true;
  } catch {
    return false;
  }
}

/** Whether a replay looks complete: not empty, left alone long enough, and openable. */
export async function isStable(
  path: string,
  size: number,
  modifiedAt: number,
  now: number = Date.now(),
): Promise<boolean> {
  if (size <= 0) return false;
  if (now - modifiedAt < SETTLE_MS) return false;
  return canOpenForReading(path);
}

export async function locateReplayFolder(): Promise<string | null> {
  const bridge = getBridge();
  if (bridge === null) return null;
  if (bridge.pathSeparator === "\\") {
    const localData = await bridge.resolveBaseDirectory("LocalData");
    return bridge.joinPath(localData, ...WINDOWS_DEMOS_SEGMENTS);
  }
  const folder = await bridge.command<string | null>(DEMOS_FOLDER_COMMAND);
  return folder ?? null;
}

export class ReplayWatcher {
  readonly getToken: TokenSupplier;
  readonly emit: (entry: LogEntry) => void;
  readonly #deps: WatcherDeps;
  #timer: unknown = null;
  #draining = false;
  #includeExisting = false;
  #folder = "";
  #foundNothing: [readonly ReplayFile[], SyncLedger, boolean] | null = null;
  /** When the passes began to find the lock taken; Infinity once that was said. */
  #lockRefusedSince: number | null = null;

  constructor(
    getToken: TokenSupplier,
    emit: (entry: LogEntry) => void,
    deps: Partial<WatcherDeps> = {},
  ) {
    this.getToken = getToken;
    this.emit = emit;
    this.#deps = { ...defaultDeps, ...deps };
  }

  setFolder(folder: string): void {
    this.#folder = folder;
  }

  setIncludeExisting(include: boolean): void {
    this.#includeExisting = include;
  }

  get watching(): boolean {
    return this.#timer !== null;
  }

  startWatching(): void {
    if (this.#timer !== null) return;
    this.#lockRefusedSince = null;
    this.log("info", "Auto-upload started.");
    void this.drain();
    this.#timer = this.#deps.setInterval(() => void this.drain(), SCAN_INTERVAL_MS);
  }

  stopWatching(): void {
    if (this.#timer === null) return;
    this.#deps.clearInterval(this.#timer);
    this.#timer = null;
    this.log("info", "Auto-upload stopped.");
  }

  runOnce(): Promise<void> {
    return this.drain();
  }

  log(level: LogLevel, text: string): void {
    this.emit({ at: this.#deps.now(), level, text });
  }

  async drain(): Promise<void> {
    // Dropped, not queued: the timer will come round again.
    if (this.#draining) return;
    this.#draining = true;
    try {
      await this.#drainUnsafe();
    } catch (failure) {
      // The ledger in memory may hold what was not saved; the next pass starts from the file.
      forgetLoadedLedger();
      try {
        this.log("error", "Scan failed: " + failureText(failure));
      } catch {
        // A failing log sink must not leave the watcher stuck.
      }
    } finally {
      this.#draining = false;
    }
  }

  async #drainUnsafe(): Promise<void> {
    const folder = this.#folder;
    if (folder === "") {
      this.log("error", "No folder selected.");
      return;
    }
    const bridge = requireBridge();
    if (!(await bridge.fileExists(folder))) {
      this.log("error", "Replay folder not found: " + folder);
      return;
    }

    // Another copy of the program in a pass of its own: this pass is dropped, as when it overlaps
    // one of ours. Dropped for many minutes, the player hears why nothing is sent, once until
    // this window has had the lock again.
    const release = await lockLedger();
    const now = this.#deps.now();
    if (release === null) {
      this.#lockRefusedSince ??= now;
      if (now - this.#lockRefusedSince >= LOCK_WAIT_NOTICE_MS) {
        this.#lockRefusedSince = Infinity;
        this.log("warn", LOCK_HELD_ELSEWHERE);
      }
      return;
    }
    this.#lockRefusedSince = null;
    try {
      await this.#passWithLedger(folder);
    } finally {
      await release();
    }
  }

  async #passWithLedger(folder: string): Promise<void> {
    const ledger = await loadLedger((name) =>
      this.log("warn", `The upload history could not be read; it was kept as ${name}.`),
    );
    const replays = await listReplays(folder);

    if (!ledger.initialized) {
      if (this.#includeExisting) {
        ledger.initialized = true;
        await saveLedger(ledger);
        this.log("info", `Folder has ${replays.length} replay(s). Existing files will be sent.`);
      } else {
        const count = await recordBaseline(ledger, replays, this.#deps.now());
        this.log(
          "info",
          `First run: ${count} replay(s) already on disk were left in place. Only new matches will be sent.`,
        );
        return;
      }
    }

    const token = (await this.getToken()) ?? null;
    const includeExisting = this.#includeExisting;
    // The same listing, ledger and choice as a pass that found nothing: nothing again. (Only a
    // pass with candidates changes the ledger, and a changed file is another ledger.)
    const [listing, recorded, choice] = this.#foundNothing ?? [];
    if (listing === replays && recorded === ledger && choice === includeExisting) return;
    this.#foundNothing = null;
    const candidates = replays.filter((replay) => {
      // An empty replay is never anything: not uploaded, recorded or even counted.
      if (replay.size <= 0) return false;
      const record = recordFor(ledger, replay.name);
      return !isUnchanged(record, replay) || (includeExisting && isBaselineRecord(record));
    });
    if (candidates.length === 0) {
      this.#foundNothing = [replays, ledger, includeExisting];
      return;
    }
    const known = knownDigests(ledger);

    this.log("info", `${candidates.length} candidate(s) in ${folder}`);
    for (const replay of candidates) {
      await this.#handleFile(replay, ledger, known, token);
    }
  }

  /** Stores the replay's record as made now, and saves the ledger. */
  #record(ledger: SyncLedger, replay: ReplayFile, digest: string | null, note: string) {
    storeRecord(ledger, replay.name, makeRecord(replay, digest, note, this.#deps.now()));
    return saveLedger(ledger);
  }

  async #handleFile(
    replay: ReplayFile,
    ledger: SyncLedger,
    known: Set<string>,
    token: string | null,
  ): Promise<void> {
    const { name } = replay;
    if (replay.size > MAX_REPLAY_BYTES) {
      await this.#record(ledger, replay, null, "too large");
      this.log("warn", `${name}: skipped (too large)`);
      return;
    }

    if (!(await this.#stillAsListed(replay))) return;
    if (!(await isStable(replay.path, replay.size, replay.modifiedAt, this.#deps.now()))) return;

    // Read into a buffer the shell keeps: the bytes are hashed and sent without entering the page.
    let content: KeptBytes;
    try {
      content = await requireBridge().readFileKept(replay.path);
    } catch {
      return;
    }
    if (content.size !== replay.size) {
      // Written to while being read: complete only in a later pass.
      await content.release().catch(() => undefined);
      return;
    }
    let attempted = false;
    try {
      attempted = await this.#handleContent(replay, content, ledger, known, token);
    } finally {
      // Released on every path, and before the pause, so no replay is held longer than needed.
      await content.release().catch(() => undefined);
    }
    if (attempted) await this.#deps.pause(UPLOAD_PAUSE_MS);
  }

  /**
   * The listing may be older than the game's last write: a pass with several uploads and their
   * pauses outlasts the settling time. Just before reading, the file must still have the listed
   * size and time.
   */
  async #stillAsListed(replay: ReplayFile): Promise<boolean> {
    try {
      const now = await requireBridge().fileInfo(replay.path);
      return now.size === replay.size && (now.mtime ?? 0) === replay.modifiedAt;
    } catch {
      return false;
    }
  }

  /** Steps 4 to 9 for content that was read; answers whether an upload was attempted. */
  async #handleContent(
    replay: ReplayFile,
    content: KeptBytes,
    ledger: SyncLedger,
    known: Set<string>,
    token: string | null,
  ): Promise<boolean> {
    const { name } = replay;
    const digest = await this.#deps.hash(content);

    const previous = recordFor(ledger, name);
    if (previous !== null && previous.digest === digest) {
      // Touched but not changed: bring size and time up to date, keep what was done.
      await this.#record(ledger, replay, digest, previous.note);
      return false;
    }

    if (known.has(digest)) {
      await this.#record(ledger, replay, digest, "duplicate contents");
      this.log("warn", `${name}: already sent under another name`);
      return false;
    }

    const result = await uploadKept(name, content, token);
    if (!result.ok) {
      this.log("error", `${name}: ${result.message}`);
      if (!result.retry) {
        await this.#record(ledger, replay, digest, result.message);
        known.add(digest);
      }
    } else {
      await this.#record(ledger, replay, digest, result.message);
      known.add(digest);
      this.log("ok", `${name}: ${result.message}`);
    }
    return true;
  }
}
