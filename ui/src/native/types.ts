// The native operations the interface may call. Every method rejects with a plain text.

export type BaseDirectory = "Home" | "LocalData" | "AppLocalData" | "Cache" | "AppCache";

export interface DirEntry {
  name: string;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
}

export interface FileInfo {
  size: number;
  /** Last modification, whole milliseconds since the Unix epoch; null when the platform has none. */
  mtime: number | null;
  /** Last change of content or metadata, as mtime; `fileInfo` only. */
  ctime?: number;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  /**
   * What tells one version of the file from another (device, inode, size, and the modification
   * and change times to the nanosecond); `fileInfo` only.
   */
  stamp?: string;
}

/** File content the shell keeps native, named by a handle; its bytes never cross into the page. */
export interface KeptBytes {
  readonly rid: number;
  readonly size: number;
  /** Drops the native copy; later uses of `rid` fail. */
  release(): Promise<void>;
}

/** A piece of a request body: bytes of the page, or content kept by the shell. */
export type BodyPart = Uint8Array | { rid: number };

export interface HttpRequest {
  method: string;
  url: string;
  /** Header names in lower case. */
  headers: [string, string][];
  /** One buffer, or parts sent one after the other (kept content is not copied). */
  body?: Uint8Array | BodyPart[];
}

export interface HttpResponse {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  /** Absent for 101, 103, 204, 205 and 304. */
  body: Uint8Array | null;
}

/** What `fileInfo` answers for a folder joined with a name, with that joined path. */
export interface FolderFileInfo extends FileInfo {
  path: string;
}

/** What the shell's keyring operations answer; failures of the keyring itself reject. */
export type KeyringAnswer =
  | { status: "found"; secret: string }
  | { status: "absent" | "stored" | "cleared" | "locked" }
  | { status: "unavailable"; reason: string };

export interface PathOptions {
  baseDir?: BaseDirectory;
}

export interface NativeBridge {
  /** Published by the shell before any page script runs. */
  readonly pathSeparator: string;
  readonly pathDelimiter: string;

  /**
   * With reportErrors, false means only that the path is not there; a check that fails otherwise
   * rejects.
   */
  fileExists(path: string, options?: PathOptions & { reportErrors?: boolean }): Promise<boolean>;
  listDirectory(path: string, options?: PathOptions): Promise<DirEntry[]>;
  fileInfo(path: string, options?: PathOptions): Promise<FileInfo>;
  /**
   * One round trip for `joinPath(folder, name)` and `fileInfo` of each name, in order; fails
   * with the first failure in that order.
   */
  folderFileInfo(folder: string, names: string[]): Promise<FolderFileInfo[]>;
  /** Opens read-only; answers a handle for closeHandle. */
  openFile(path: string, options?: PathOptions): Promise<number>;
  closeHandle(handle: number): Promise<void>;
  /**
   * Creates the file if needed and takes an exclusive advisory lock on it without waiting;
   * answers a handle that holds the lock until closeHandle, or null when another process holds it.
   */
  lockFile(path: string, options?: PathOptions): Promise<number | null>;
  /** Renames a file, both paths under the same base directory; never replaces an existing one. */
  renameFile(path: string, to: string, options?: PathOptions): Promise<void>;
  readFileBytes(path: string, options?: PathOptions): Promise<Uint8Array>;
  /** Reads a whole file into a native buffer; release it when done. Fails like readFileBytes. */
  readFileKept(path: string, options?: PathOptions): Promise<KeptBytes>;
  /** SHA-256 of kept content, as 64 lowercase hexadecimal digits. */
  bytesDigest(rid: number): Promise<string>;
  readFileText(path: string, options?: PathOptions): Promise<string>;
  writeFileText(path: string, text: string, options?: PathOptions): Promise<void>;
  makeDirectory(path: string, options?: PathOptions & { recursive?: boolean }): Promise<void>;
  resolveBaseDirectory(directory: BaseDirectory): Promise<string>;
  joinPath(...segments: string[]): Promise<string>;
  httpFetch(request: HttpRequest): Promise<HttpResponse>;
  openExternalUrl(url: string): Promise<void>;
  /**
   * The session's one item in the desktop keyring; the shell fixes which item it is. A locked
   * keyring may ask the user to unlock it; with `prompt` false it answers "locked" at once.
   */
  secretLoad(prompt?: boolean): Promise<KeyringAnswer>;
  secretStore(secret: string, prompt?: boolean): Promise<KeyringAnswer>;
  secretClear(prompt?: boolean): Promise<KeyringAnswer>;
  /** An application command (not gated by the permission set). */
  command<T>(name: string, args?: Record<string, unknown>): Promise<T>;
}
