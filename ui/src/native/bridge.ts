// The page's only road to native operations: one JSON string per call through the shell's
// message handler, and bytes through the shell's byte channel (messages cannot carry bytes).
import type {
  BaseDirectory,
  FileInfo,
  FolderScan,
  BodyPart,
  HttpRequest,
  HttpResponse,
  KeptBytes,
  KeyringAnswer,
  NativeBridge,
  PathOptions,
} from "./types";

/** Handed over by the shell before any page script runs; taken (and removed) once. */
interface ShellHandoff {
  secret: string;
  separator: string;
  delimiter: string;
  bytesBase: string;
}

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

interface Reply {
  ok: boolean;
  value?: unknown;
  bytes?: string;
  error?: string;
}

const HANDOFF_NAME = "__orvaneShell";
/** Texts at least this long cross as staged UTF-8 bytes rather than escaped into the message. */
export const STAGED_TEXT_FROM = 8192;
const HANDLER_NAME = "orvane";

/**
 * Sends messages and moves bytes; separated from the operations so tests can fake it. Tickets are
 * single-use texts the shell hands out; a staged body's ticket goes into the next message.
 */
export interface Transport {
  post(message: string): Promise<string>;
  fetchBytes(ticket: string): Promise<Uint8Array>;
  stageBytes(bytes: Uint8Array): Promise<string>;
}

function takeHandoff(): ShellHandoff | null {
  const scope = globalThis as unknown as Record<string, unknown>;
  const handoff = scope[HANDOFF_NAME] as ShellHandoff | undefined;
  if (!handoff) return null;
  delete scope[HANDOFF_NAME];
  return handoff;
}

function webkitHandler(): MessageHandler | null {
  const webkit = (
    globalThis as unknown as { webkit?: { messageHandlers?: Record<string, MessageHandler> } }
  ).webkit;
  return webkit?.messageHandlers?.[HANDLER_NAME] ?? null;
}

/** `method` called with `self` as this, without looking it up again on the object. */
type Unbound<F> = F extends (...args: infer A) => infer R
  ? (self: unknown, ...args: A) => R
  : never;
const uncurry = <F extends (...args: never[]) => unknown>(method: F) =>
  Function.prototype.call.bind(method) as unknown as Unbound<F>;

/**
 * The built-ins the bridge goes through are taken as they were when this module loaded, before
 * any other script of the page ran: script that runs later and wraps JSON, fetch, the message
 * handler or a response's methods must not see the per-run secret go by, nor the byte channel's
 * addresses that carry it.
 */
const json = { stringify: JSON.stringify, parse: JSON.parse };

/** Everything the shell hands over, taken at load: later script finds none of it on the window. */
let loaded = (() => {
  const handler = webkitHandler();
  const handoff = takeHandoff();
  if (!handler || !handoff) return null;
  // Awaiting a promise reads its constructor, and a wrapped `then` would receive the byte
  // channel's responses (whose addresses carry the secret): both stay as the engine made them.
  Object.freeze(Promise.prototype);
  Object.freeze(Promise);
  const ok = Object.getOwnPropertyDescriptor(Response.prototype, "ok")!.get!;
  return {
    handoff,
    post: handler.postMessage.bind(handler) as MessageHandler["postMessage"],
    fetch: fetch.bind(globalThis),
    ok: uncurry(ok as () => boolean),
    text: uncurry(Response.prototype.text),
    arrayBuffer: uncurry(Response.prototype.arrayBuffer),
  };
})();

/**
 * The byte channel's addresses carry single-use tickets and nothing else: page script can watch
 * every response the bridge awaits (a getter for `then` on Object.prototype is handed each value a
 * promise resolves with), so nothing there may open the bridge. A put ticket is asked for over the
 * message channel, which checks the secret.
 */
function shellTransport(shell: NonNullable<typeof loaded>): Transport {
  const base = shell.handoff.bytesBase;
  const secret = json.stringify(shell.handoff.secret);
  const { post, fetch, ok, text, arrayBuffer } = shell;
  return {
    async post(message) {
      const reply = await post(message);
      return String(reply);
    },
    async fetchBytes(ticket) {
      const response = await fetch(`${base}/get/${ticket}`);
      if (!ok(response)) throw await text(response);
      return new Uint8Array(await arrayBuffer(response));
    },
    async stageBytes(bytes) {
      // The size first, so the shell refuses a body it cannot hold before it is sent. The reply
      // is a text until parsed here, so no promise resolves with the ticket in it.
      const request = `{"secret":${secret},"stage":${bytes.byteLength}}`;
      const reply = json.parse(String(await post(request))) as Reply;
      if (!reply.ok) throw reply.error ?? "staging bytes refused";
      // No prototype: members the request does not set are not looked up where script could
      // answer them. A plain Uint8Array body: Blob and FormData bodies crash the scheme handler.
      const init = { __proto__: null, method: "POST", body: bytes as BodyInit };
      const response = await fetch(`${base}/put/${String(reply.value)}`, init as RequestInit);
      const ticket = await text(response);
      if (!ok(response)) throw ticket;
      return ticket;
    },
  };
}

const textEncoder = new TextEncoder();
// The BOM, if any, is part of the file's text and stays in it.
const textDecoder = new TextDecoder("utf-8", { ignoreBOM: true });

/** Pieces from..to-1 of the text last written in pieces. */
type Run = [from: number, to: number];

/** `pieces` as runs of the equal pieces of `earlier`, where they stand, and the others. */
function runsAgainst(earlier: readonly string[], pieces: readonly string[]) {
  const out: (string | Run)[] = [];
  pieces.forEach((piece, i) => {
    const last = out.at(-1);
    if (piece !== earlier[i]) out.push(piece);
    else if (Array.isArray(last) && last[1] === i) last[1]++;
    else out.push([i, i + 1]);
  });
  return out;
}

/** The page's parts staged as one buffer, each named by its length, kept content by its rid. */
function frameParts(body: BodyPart[]): {
  parts: ({ staged: number } | { rid: number })[];
  staged: Uint8Array;
} {
  const parts: ({ staged: number } | { rid: number })[] = [];
  let total = 0;
  for (const part of body) {
    if (part instanceof Uint8Array) {
      parts.push({ staged: part.byteLength });
      total += part.byteLength;
    } else {
      parts.push({ rid: part.rid });
    }
  }
  const staged = new Uint8Array(total);
  let at = 0;
  for (const part of body) {
    if (part instanceof Uint8Array) {
      staged.set(part, at);
      at += part.byteLength;
    }
  }
  return { parts, staged };
}

/** Builds the operations over a transport; every failure rejects with a plain text. */
export function bridgeOver(
  transport: Transport,
  secret: string,
  separator: string,
  delimiter: string,
): NativeBridge {
  /**
   * One native call; an answer's bytes are fetched here, so that their ticket never passes
   * through a promise resolution (script may watch those) before it is used.
   */
  async function call(
    op: string,
    args: Record<string, unknown>,
    body?: Uint8Array,
    command = false,
  ): Promise<{ value: unknown; bytes: Uint8Array | null }> {
    let bytesTicket: string | undefined;
    try {
      if (body && body.byteLength > 0) bytesTicket = await transport.stageBytes(body);
    } catch (error) {
      throw typeof error === "string" ? error : String(error);
    }
    // The secret is spliced in as text: a `toJSON` that page script put on Object.prototype is
    // called with the object being written, and that object never holds it.
    const rest = json.stringify(
      command
        ? { command: op, args }
        : { op, args, ...(bytesTicket ? { bytes: bytesTicket } : {}) },
    );
    const message = `{"secret":${json.stringify(secret)},${rest.slice(1)}`;
    let reply: Reply;
    try {
      reply = json.parse(await transport.post(message)) as Reply;
    } catch (error) {
      throw typeof error === "string"
        ? error
        : error instanceof Error
          ? error.message
          : String(error);
    }
    if (!reply.ok) throw reply.error ?? "native call failed";
    let bytes: Uint8Array | null = null;
    if (typeof reply.bytes === "string") {
      try {
        bytes = await transport.fetchBytes(reply.bytes);
      } catch (error) {
        throw typeof error === "string" ? error : String(error);
      }
    }
    return { value: reply.value ?? null, bytes };
  }

  async function value<T>(op: string, args: Record<string, unknown>): Promise<T> {
    return (await call(op, args)).value as T;
  }

  const pathArgs = (path: string, options?: PathOptions) =>
    options?.baseDir ? { path, baseDir: options.baseDir } : { path };
  const quiet = (prompt?: boolean) => (prompt === false ? { prompt } : {});

  // The last text written in pieces, and the shell's number for it: the next text for the same
  // file is sent as runs of these pieces and the pieces that differ.
  let written: { file: string; text: number; pieces: readonly string[] } | null = null;

  async function writePieces(path: string, pieces: readonly string[], options?: PathOptions) {
    const file = `${options?.baseDir ?? ""}:${path}`;
    const earlier = written?.file === file ? written : null;
    written = null;
    let text: number | null = null;
    if (earlier)
      text = await sendPieces(path, options, runsAgainst(earlier.pieces, pieces), earlier.text);
    // The shell no longer keeps the earlier text: the whole.
    text ??= await sendPieces(path, options, pieces, null);
    if (text === null) throw "the text was not written";
    written = { file, text, pieces };
  }

  async function sendPieces(
    path: string,
    options: PathOptions | undefined,
    pieces: readonly (string | Run)[],
    base: number | null,
  ): Promise<number | null> {
    let size = 0;
    for (const piece of pieces) if (typeof piece === "string") size += piece.length;
    let sent: readonly (string | number | Run)[] = pieces;
    let staged: Uint8Array | undefined;
    if (size >= STAGED_TEXT_FROM) {
      // Many new pieces: staged as UTF-8 one after the other, each named by its length in bytes.
      const buffer = new Uint8Array(size * 3);
      let at = 0;
      sent = pieces.map((piece) => {
        if (typeof piece !== "string") return piece;
        const { written } = textEncoder.encodeInto(piece, buffer.subarray(at));
        at += written;
        return written;
      });
      staged = buffer.subarray(0, at);
    }
    const args = { ...pathArgs(path, options), pieces: sent, base };
    const answer = (await call("write_file_text", args, staged)).value;
    return (answer as { text?: number | null } | null)?.text ?? null;
  }

  return {
    pathSeparator: separator,
    pathDelimiter: delimiter,
    fileExists: (path, options) =>
      value<boolean>("file_exists", {
        ...pathArgs(path, options),
        ...(options?.reportErrors && { reportErrors: true }),
      }),
    fileInfo: (path, options) => value<FileInfo>("file_info", pathArgs(path, options)),
    scanFolder: (folder, suffix, since) =>
      value<FolderScan>("scan_folder", { folder, suffix, since }),
    openFile: async (path, options) =>
      (
        await value<{ rid: number }>("open_file", {
          ...pathArgs(path, options),
          options: { read: true },
        })
      ).rid,
    closeHandle: async (handle) => {
      await value("close_handle", { rid: handle });
    },
    lockFile: async (path, options) =>
      (await value<{ rid: number } | null>("lock_file", pathArgs(path, options)))?.rid ?? null,
    renameFile: async (path, to, options) => {
      await value("rename_file", { ...pathArgs(path, options), to });
    },
    readFileKept: async (path, options): Promise<KeptBytes> => {
      const kept = (await value<{ rid: number; size: number }>("read_file_bytes", {
        ...pathArgs(path, options),
        keep: true,
      })) as { rid: number; size: number };
      let released: Promise<void> | null = null;
      return {
        rid: kept.rid,
        size: kept.size,
        // Once only: a second release must not fail on a handle that is already gone.
        release: () =>
          (released ??= value("close_handle", { rid: kept.rid }).then(() => undefined)),
      };
    },
    bytesDigest: (rid) => value<string>("bytes_digest", { rid }),
    readFileText: async (path, options) => {
      // Through the byte channel: a large ledger is neither escaped into the reply nor parsed out.
      const { bytes } = await call("read_file_text", {
        ...pathArgs(path, options),
        asBytes: true,
      });
      return bytes === null ? "" : textDecoder.decode(bytes);
    },
    // A text alone is a text of one piece.
    writeFileText: (path, text, options) =>
      writePieces(path, typeof text === "string" ? [text] : text, options),
    makeDirectory: async (path, options) => {
      await value("make_directory", {
        ...pathArgs(path, options),
        recursive: options?.recursive ?? false,
      });
    },
    resolveBaseDirectory: (directory: BaseDirectory) =>
      value<string>("resolve_base_directory", { directory }),
    joinPath: (...segments) => value<string>("join_path", { paths: segments }),
    httpFetch: async (request: HttpRequest): Promise<HttpResponse> => {
      const args: Record<string, unknown> = {
        method: request.method,
        url: request.url,
        headers: request.headers,
      };
      let staged = request.body instanceof Uint8Array ? request.body : undefined;
      if (Array.isArray(request.body)) {
        const framed = frameParts(request.body);
        args.body = framed.parts;
        staged = framed.staged;
      }
      const result = await call("http_fetch", args, staged);
      const head = result.value as Omit<HttpResponse, "body">;
      return { ...head, body: result.bytes };
    },
    openExternalUrl: async (url) => {
      await value("open_external_url", { url, with: null });
    },
    secretLoad: (prompt) => value<KeyringAnswer>("secret_load", quiet(prompt)),
    secretStore: (text, prompt) =>
      value<KeyringAnswer>("secret_store", { secret: text, ...quiet(prompt) }),
    secretClear: (prompt) => value<KeyringAnswer>("secret_clear", quiet(prompt)),
    command: async <T>(name: string, args: Record<string, unknown> = {}) =>
      (await call(name, args, undefined, true)).value as T,
  };
}

/** The bridge when running inside the shell; handed out once, null afterwards and in a browser. */
export function createNativeBridge(): NativeBridge | null {
  if (!loaded) return null;
  const shell = loaded;
  loaded = null;
  const { handoff } = shell;
  return bridgeOver(shellTransport(shell), handoff.secret, handoff.separator, handoff.delimiter);
}
