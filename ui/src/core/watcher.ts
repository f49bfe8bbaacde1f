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
import { isKept, uploadReplay, type ReplayContent } from "./upload";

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
  /** SHA-256 hex of a replay's content, in the page or kept by the shell. */
  hash(content: ReplayContent): Promise<string>;
}

const defaultDeps: WatcherDeps = {
  now: () => Date.now(),
  // Looked up at call time, so fake timers installed later still apply.
  setInterval: (tick, ms) => setInterval(tick, ms),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
  pause: (ms) => new Promise<void>((resolve) => setTimeout(resolve, ms)),
  hash: (content) =>
    isKept(content) ? requireBridge().bytesDigest(content.rid) : sha256Hex(content),
};

function contentSize(content: ReplayContent): number {
  return isKept(content) ? content.size : content.length;
}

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

export async function listReplays(folder: string): Promise<ReplayFile[]> {
  const bridge = requireBridge();
  if (!(await bridge.fileExists(folder))) return [];
  const entries = await bridge.listDirectory(folder);
  const names = entries
    .filter((entry) => entry.isFile && entry.name.toLowerCase().endsWith(REPLAY_SUFFIX))
    .map((entry) => entry.name);

  // One round trip for every name: a pass over thousands of replays stays cheap.
  const infos = names.length === 0 ? [] : await bridge.folderFileInfo(folder, names);
  const replays: ReplayFile[] = names.map((name, i) => ({
    name,
    path: infos[i].path,
    size: infos[i].size,
    modifiedAt: infos[i].mtime ?? 0,
  }));
  // Array sort is stable: equal times keep the listing's order.
  return replays.sort((a, b) => a.modifiedAt - b.modifiedAt);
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
  private readonly deps: WatcherDeps;
  private timer: unknown = null;
  private draining = false;
  private includeExisting = false;
  private folder = "";
  /** When the passes began to find the lock taken; Infinity once that was said. */
  private lockRefusedSince: number | null = null;

  constructor(
    getToken: TokenSupplier,
    emit: (entry: LogEntry) => void,
    deps: Partial<WatcherDeps> = {},
  ) {
    this.getToken = getToken;
    this.emit = emit;
    this.deps = { ...defaultDeps, ...deps };
  }

  setFolder(folder: string): void {
    this.folder = folder;
  }

  setIncludeExisting(include: boolean): void {
    this.includeExisting = include;
  }

  get watching(): boolean {
    return this.timer !== null;
  }

  startWatching(): void {
    if (this.timer !== null) return;
    this.lockRefusedSince = null;
    this.log("info", "Auto-upload started.");
    void this.drain();
    this.timer = this.deps.setInterval(() => void this.drain(), SCAN_INTERVAL_MS);
  }

  stopWatching(): void {
    if (this.timer === null) return;
    this.deps.clearInterval(this.timer);
    this.timer = null;
    this.log("info", "Auto-upload stopped.");
  }

  runOnce(): Promise<void> {
    return this.drain();
  }

  log(level: LogLevel, text: string): void {
    this.emit({ at: this.deps.now(), level, text });
  }

  async drain(): Promise<void> {
    // Dropped, not queued: the timer will come round again.
    if (this.draining) return;
    this.draining = true;
    try {
      await this.drainUnsafe();
    } catch (failure) {
      // The ledger in memory may hold what was not saved; the next pass starts from the file.
      forgetLoadedLedger();
      try {
        this.log("error", "Scan failed: " + failureText(failure));
      } catch {
        // A failing log sink must not leave the watcher stuck.
      }
    } finally {
      this.draining = false;
    }
  }

  async drainUnsafe(): Promise<void> {
    const folder = this.folder;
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
    const now = this.deps.now();
    if (release === null) {
      this.lockRefusedSince ??= now;
      if (now - this.lockRefusedSince >= LOCK_WAIT_NOTICE_MS) {
        this.lockRefusedSince = Infinity;
        this.log("warn", LOCK_HELD_ELSEWHERE);
      }
      return;
    }
    this.lockRefusedSince = null;
    try {
      await this.passWithLedger(folder);
    } finally {
      await release();
    }
  }

  private async passWithLedger(folder: string): Promise<void> {
    const ledger = await loadLedger((name) =>
      this.log("warn", `The upload history could not be read; it was kept as ${name}.`),
    );
    const replays = await listReplays(folder);

    if (!ledger.initialized) {
      if (this.includeExisting) {
        ledger.initialized = true;
        await saveLedger(ledger);
        this.log("info", `Folder has ${replays.length} replay(s). Existing files will be sent.`);
      } else {
        const count = await recordBaseline(ledger, replays, this.deps.now());
        this.log(
          "info",
          `First run: ${count} replay(s) already on disk were left in place. Only new matches will be sent.`,
        );
        return;
      }
    }

    const token = (await this.getToken()) ?? null;
    const known = knownDigests(ledger);
    const includeExisting = this.includeExisting;
    const candidates = replays.filter((replay) => {
      // An empty replay is never anything: not uploaded, recorded or even counted.
      if (replay.size <= 0) return false;
      const record = recordFor(ledger, replay.name);
      return !isUnchanged(record, replay) || (includeExisting && isBaselineRecord(record));
    });
    if (candidates.length === 0) return;

    this.log("info", `${candidates.length} candidate(s) in ${folder}`);
    for (const replay of candidates) {
      await this.handleFile(replay, ledger, known, token);
    }
  }

  async handleFile(
    replay: ReplayFile,
    ledger: SyncLedger,
    known: Set<string>,
    token: string | null,
  ): Promise<void> {
    const { name } = replay;
    if (replay.size > MAX_REPLAY_BYTES) {
      storeRecord(ledger, name, makeRecord(replay, null, "too large", this.deps.now()));
      await saveLedger(ledger);
      this.log("warn", `${name}: skipped (too large)`);
      return;
    }

    if (!(await this.stillAsListed(replay))) return;
    if (!(await isStable(replay.path, replay.size, replay.modifiedAt, this.deps.now()))) return;

    // Read into a buffer the shell keeps: the bytes are hashed and sent without entering the page.
    let content: ReplayContent;
    try {
      content = await requireBridge().readFileKept(replay.path);
    } catch {
      return;
    }
    if (contentSize(content) !== replay.size) {
      // Written to while being read: complete only in a later pass.
      if (isKept(content)) await content.release().catch(() => undefined);
      return;
    }
    let attempted = false;
    try {
      attempted = await this.handleContent(replay, content, ledger, known, token);
    } finally {
      // Released on every path, and before the pause, so no replay is held longer than needed.
      if (isKept(content)) await content.release().catch(() => undefined);
    }
    if (attempted) await this.deps.pause(UPLOAD_PAUSE_MS);
  }

  /**
   * The listing may be older than the game's last write: a pass with several uploads and their
   * pauses outlasts the settling time. Just before reading, the file must still have the listed
   * size and time.
   */
  private async stillAsListed(replay: ReplayFile): Promise<boolean> {
    try {
      const now = await requireBridge().fileInfo(replay.path);
      return now.size === replay.size && (now.mtime ?? 0) === replay.modifiedAt;
    } catch {
      return false;
    }
  }

  /** Steps 4 to 9 for content that was read; answers whether an upload was attempted. */
  private async handleContent(
    replay: ReplayFile,
    content: ReplayContent,
    ledger: SyncLedger,
    known: Set<string>,
    token: string | null,
  ): Promise<boolean> {
    const { name } = replay;
    const digest = await this.deps.hash(content);

    const previous = recordFor(ledger, name);
    if (previous !== null && previous.digest === digest) {
      // Touched but not changed: bring size and time up to date, keep what was done.
      storeRecord(ledger, name, makeRecord(replay, digest, previous.note, this.deps.now()));
      await saveLedger(ledger);
      return false;
    }

    if (known.has(digest)) {
      storeRecord(ledger, name, makeRecord(replay, digest, "duplicate contents", this.deps.now()));
      await saveLedger(ledger);
      this.log("warn", `${name}: already sent under another name`);
      return false;
    }

    const result = await uploadReplay(name, content, token);
    if (!result.ok) {
      this.log("error", `${name}: ${result.message}`);
      if (!result.retry) {
        storeRecord(ledger, name, makeRecord(replay, digest, result.message, this.deps.now()));
        await saveLedger(ledger);
        known.add(digest);
      }
    } else {
      storeRecord(ledger, name, makeRecord(replay, digest, result.message, this.deps.now()));
      await saveLedger(ledger);
      known.add(digest);
      this.log("ok", `${name}: ${result.message}`);
    }
    return true;
  }
}
