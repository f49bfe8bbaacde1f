// A NativeBridge over an in-memory file system, for tests. Paths use "/" (or the chosen
// separator); failures are plain texts, as the real bridge gives them.

import { createHash } from "node:crypto";
import type {
  BaseDirectory,
  DirEntry,
  FileInfo,
  FolderFileInfo,
  HttpRequest,
  HttpResponse,
  KeptBytes,
  KeyringAnswer,
  NativeBridge,
  PathOptions,
} from "../../native/types";

type Node =
  | {
      kind: "file";
      bytes: Uint8Array;
      mtime: number | null;
      /** When it was last written: a restore may set mtime back, never this. */
      ctime: number;
      unreadable?: boolean;
    }
  | { kind: "dir" }
  | { kind: "symlink"; target: string };

export interface BridgeCall {
  op: string;
  args: unknown[];
}

export const BASE_DIRECTORIES: Record<BaseDirectory, string> = {
  Home: "/home/player",
  LocalData: "/home/player/.local/share",
  AppLocalData: "/home/player/.local/share/com.zadivezodadodor.app",
  Cache: "/home/player/.cache",
  AppCache: "/home/player/.cache/com.zadivezodadodor.app",
};

export type HttpHandler = (request: HttpRequest) => HttpResponse | Promise<HttpResponse>;

export class FakeBridge implements NativeBridge {
  readonly pathSeparator: string;
  readonly pathDelimiter: string;
  readonly nodes = new Map<string, Node>();
  readonly calls: BridgeCall[] = [];
  readonly opened: string[] = [];
  /** Paths whose metadata cannot be read, with the shell's text (an I/O error, say). */
  readonly failingChecks = new Map<string, string>();
  /** Makes an operation fail with a plain text; answer undefined to let it through. */
  readonly failures = new Map<string, (args: unknown[]) => string | undefined>();
  readonly commands = new Map<string, (args?: Record<string, unknown>) => unknown>();
  http: HttpHandler = () => {
    throw "no route";
  };
  /** The keyring's one item, and whether the keyring answers at all. */
  keyringItem: string | null = null;
  keyringState: "open" | "locked" | "unavailable" = "unavailable";
  /** Awaited inside every keyring call before it takes effect; tests hold calls back with it. */
  keyringGate: (op: string) => Promise<void> = async () => {};
  private nextHandle = 1;
  private readonly handles = new Set<number>();
  /** Lock files held, by handle, until closed. */
  readonly locks = new Map<number, string>();
  /** Lock files that another process holds. */
  readonly lockedElsewhere = new Set<string>();
  /** Content kept by readFileKept, by handle, until released. */
  readonly kept = new Map<number, Uint8Array>();

  constructor(separator = "/") {
    this.pathSeparator = separator;
    this.pathDelimiter = separator === "\\" ? ";" : ":";
  }

  // ---- set-up helpers ----

  addDir(path: string): this {
    const parts = path.split("/").filter(Boolean);
    for (let i = 1; i <= parts.length; i++)
      this.nodes.set("/" + parts.slice(0, i).join("/"), { kind: "dir" });
    return this;
  }

  /** `ctime` defaults to the modification time: a file last written then. */
  addFile(
    path: string,
    content: Uint8Array | string,
    mtime: number | null = 0,
    ctime = mtime ?? Date.now(),
  ): this {
    this.addDir(parentOf(path));
    const bytes = typeof content === "string" ? new TextEncoder().encode(content) : content;
    this.nodes.set(path, { kind: "file", bytes, mtime, ctime });
    return this;
  }

  addSymlink(path: string, target: string): this {
    this.addDir(parentOf(path));
    this.nodes.set(path, { kind: "symlink", target });
    return this;
  }

  setUnreadable(path: string): this {
    const node = this.nodes.get(path);
    if (node?.kind === "file") node.unreadable = true;
    return this;
  }

  remove(path: string): this {
    this.nodes.delete(path);
    return this;
  }

  fail(op: string, message: string | ((args: unknown[]) => string | undefined)): this {
    this.failures.set(op, typeof message === "string" ? () => message : message);
    return this;
  }

  text(path: string): string | undefined {
    const node = this.follow(path);
    return node?.kind === "file" ? new TextDecoder().decode(node.bytes) : undefined;
  }

  count(op: string): number {
    return this.calls.filter((call) => call.op === op).length;
  }

  // ---- NativeBridge ----

  async fileExists(
    path: string,
    options?: PathOptions & { reportErrors?: boolean },
  ): Promise<boolean> {
    this.enter("fileExists", path, options);
    const failure = this.failingChecks.get(this.resolve(path, options));
    if (failure !== undefined && options?.reportErrors) throw failure;
    return failure === undefined && this.follow(this.resolve(path, options)) !== undefined;
  }

  async listDirectory(path: string, options?: PathOptions): Promise<DirEntry[]> {
    this.enter("listDirectory", path, options);
    const dir = this.resolve(path, options);
    if (this.follow(dir)?.kind !== "dir") throw `not a directory: ${dir}`;
    const entries: DirEntry[] = [];
    for (const [name, node] of this.nodes) {
      if (parentOf(name) !== dir || name === dir) continue;
      entries.push({
        name: name.slice(dir.length + (dir.endsWith("/") ? 0 : 1)),
        isFile: node.kind === "file",
        isDirectory: node.kind === "dir",
        isSymlink: node.kind === "symlink",
      });
    }
    return entries;
  }

  async fileInfo(path: string, options?: PathOptions): Promise<FileInfo> {
    this.enter("fileInfo", path, options);
    const failure = this.failingChecks.get(this.resolve(path, options));
    if (failure !== undefined) throw failure;
    const node = this.follow(this.resolve(path, options));
    if (node === undefined) throw `No such file or directory: ${path}`;
    return {
      size: node.kind === "file" ? node.bytes.length : 4096,
      mtime: node.kind === "file" ? node.mtime : 0,
      ...(node.kind === "file" && { ctime: node.ctime }),
      isFile: node.kind === "file",
      isDirectory: node.kind === "dir",
      isSymlink: false,
    };
  }

  async openFile(path: string, options?: PathOptions): Promise<number> {
    this.enter("openFile", path, options);
    const node = this.follow(this.resolve(path, options));
    if (node?.kind !== "file") throw `No such file: ${path}`;
    if (node.unreadable) throw `Permission denied: ${path}`;
    const handle = this.nextHandle++;
    this.handles.add(handle);
    return handle;
  }

  async closeHandle(handle: number): Promise<void> {
    this.enter("closeHandle", handle);
    if (!this.handles.delete(handle) && !this.kept.delete(handle) && !this.locks.delete(handle))
      throw `bad resource id ${handle}`;
  }

  /** As flock on a new descriptor: a lock this process already holds is not taken again either. */
  async lockFile(path: string, options?: PathOptions): Promise<number | null> {
    this.enter("lockFile", path, options);
    const full = this.resolve(path, options);
    if (this.follow(parentOf(full))?.kind !== "dir") throw `No such file or directory: ${full}`;
    if (!this.nodes.has(full))
      this.nodes.set(full, {
        kind: "file",
        bytes: new Uint8Array(),
        mtime: Date.now(),
        ctime: Date.now(),
      });
    if (this.lockedElsewhere.has(full) || [...this.locks.values()].includes(full)) return null;
    const handle = this.nextHandle++;
    this.locks.set(handle, full);
    return handle;
  }

  async renameFile(path: string, to: string, options?: PathOptions): Promise<void> {
    this.enter("renameFile", path, to, options);
    const from = this.resolve(path, options);
    const target = this.resolve(to, options);
    const node = this.nodes.get(from);
    if (node === undefined) throw `No such file or directory: ${from}`;
    if (this.nodes.has(target)) throw `File exists: ${target}`;
    this.nodes.delete(from);
    this.nodes.set(target, node);
  }

  async readFileKept(path: string, options?: PathOptions): Promise<KeptBytes> {
    this.enter("readFileKept", path, options);
    const node = this.follow(this.resolve(path, options));
    if (node?.kind !== "file") throw `No such file: ${path}`;
    if (node.unreadable) throw `Permission denied: ${path}`;
    const rid = this.nextHandle++;
    this.kept.set(rid, node.bytes.slice());
    return { rid, size: node.bytes.length, release: () => this.closeHandle(rid) };
  }

  async bytesDigest(rid: number): Promise<string> {
    this.enter("bytesDigest", rid);
    return createHash("sha256").update(this.keptBytes(rid)).digest("hex");
  }

  /** Kept content by handle; fails as the shell does for an unknown or released one. */
  keptBytes(rid: number): Uint8Array {
    const bytes = this.kept.get(rid);
    if (bytes === undefined) throw `no kept bytes under resource id ${rid}`;
    return bytes;
  }

  get openHandles(): number {
    return this.handles.size;
  }

  async readFileBytes(path: string, options?: PathOptions): Promise<Uint8Array> {
    this.enter("readFileBytes", path, options);
    const node = this.follow(this.resolve(path, options));
    if (node?.kind !== "file") throw `No such file: ${path}`;
    if (node.unreadable) throw `Permission denied: ${path}`;
    return node.bytes;
  }

  async readFileText(path: string, options?: PathOptions): Promise<string> {
    this.enter("readFileText", path, options);
    const node = this.follow(this.resolve(path, options));
    if (node?.kind !== "file") throw `No such file: ${path}`;
    if (node.unreadable) throw `Permission denied: ${path}`;
    return new TextDecoder().decode(node.bytes);
  }

  async writeFileText(path: string, text: string, options?: PathOptions): Promise<void> {
    this.enter("writeFileText", path, text, options);
    const full = this.resolve(path, options);
    if (this.follow(parentOf(full))?.kind !== "dir") throw `No such file or directory: ${full}`;
    this.nodes.set(full, {
      kind: "file",
      bytes: new TextEncoder().encode(text),
      mtime: Date.now(),
      ctime: Date.now(),
    });
  }

  async makeDirectory(
    path: string,
    options?: PathOptions & { recursive?: boolean },
  ): Promise<void> {
    this.enter("makeDirectory", path, options);
    const full = this.resolve(path, options);
    if (!options?.recursive && this.follow(parentOf(full))?.kind !== "dir") {
      throw `No such file or directory: ${full}`;
    }
    this.addDir(full);
  }

  /** As the shell does it: each name joined and asked about in turn, the first failure wins. */
  async folderFileInfo(folder: string, names: string[]): Promise<FolderFileInfo[]> {
    this.enter("folderFileInfo", folder, names);
    const answers: FolderFileInfo[] = [];
    for (const name of names) {
      const path = [folder, name].join(this.pathSeparator);
      answers.push({ ...(await this.fileInfo(path)), path });
    }
    return answers;
  }

  async resolveBaseDirectory(directory: BaseDirectory): Promise<string> {
    this.enter("resolveBaseDirectory", directory);
    return BASE_DIRECTORIES[directory];
  }

  async joinPath(...segments: string[]): Promise<string> {
    this.enter("joinPath", ...segments);
    return segments.join(this.pathSeparator);
  }

  /** Parts are joined as the shell sends them, so handlers always see one body. */
  async httpFetch(request: HttpRequest): Promise<HttpResponse> {
    this.enter("httpFetch", request);
    if (!Array.isArray(request.body)) return this.http(request);
    const pieces = request.body.map((part) =>
      part instanceof Uint8Array ? part : this.keptBytes(part.rid),
    );
    const body = new Uint8Array(pieces.reduce((total, piece) => total + piece.length, 0));
    let at = 0;
    for (const piece of pieces) {
      body.set(piece, at);
      at += piece.length;
    }
    return this.http({ ...request, body });
  }

  async openExternalUrl(url: string): Promise<void> {
    this.enter("openExternalUrl", url);
    this.opened.push(url);
  }

  async secretLoad(prompt?: boolean): Promise<KeyringAnswer> {
    return this.keyringCall("secretLoad", prompt, () =>
      this.keyringItem === null
        ? { status: "absent" }
        : { status: "found", secret: this.keyringItem },
    );
  }

  async secretStore(secret: string, prompt?: boolean): Promise<KeyringAnswer> {
    return this.keyringCall("secretStore", prompt, () => {
      this.keyringItem = secret;
      return { status: "stored" };
    });
  }

  async secretClear(prompt?: boolean): Promise<KeyringAnswer> {
    return this.keyringCall("secretClear", prompt, () => {
      this.keyringItem = null;
      return { status: "cleared" };
    });
  }

  /** Keyring calls that could have asked the user to unlock (made while it was locked). */
  prompts = 0;

  async command<T>(name: string, args?: Record<string, unknown>): Promise<T> {
    this.enter("command", name, args);
    const handler = this.commands.get(name);
    if (handler === undefined) throw `unknown command: ${name}`;
    return handler(args) as T;
  }

  // ---- internals ----

  /** As the shell answers: a locked keyring (which nobody unlocks) takes, gives and removes nothing. */
  private async keyringCall(
    op: string,
    prompt: boolean | undefined,
    open: () => KeyringAnswer,
  ): Promise<KeyringAnswer> {
    this.enter(op, ...(prompt === undefined ? [] : [prompt]));
    await this.keyringGate(op);
    if (this.keyringState === "unavailable")
      return { status: "unavailable", reason: "The name org.freedesktop.secrets was not provided" };
    if (this.keyringState === "locked") {
      if (prompt !== false) this.prompts++;
      return { status: "locked" };
    }
    return open();
  }

  private enter(op: string, ...args: unknown[]): void {
    this.calls.push({ op, args });
    const failure = this.failures.get(op)?.(args);
    if (failure !== undefined) throw failure;
  }

  private resolve(path: string, options?: PathOptions): string {
    return options?.baseDir ? `${BASE_DIRECTORIES[options.baseDir]}/${path}` : path;
  }

  /** The node at a path, following symbolic links as the real file operations do. */
  private follow(path: string): Node | undefined {
    let node = this.nodes.get(path);
    for (let hops = 0; node?.kind === "symlink" && hops < 8; hops++)
      node = this.nodes.get(node.target);
    return node?.kind === "symlink" ? undefined : node;
  }
}

function parentOf(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut <= 0 ? "/" : path.slice(0, cut);
}
