import { describe, expect, test, vi } from "vitest";
import { bridgeOver, STAGED_TEXT_FROM, type Transport } from "./bridge";

interface Sent {
  op: string;
  args: Record<string, unknown>;
  bytes?: string;
}

/** A transport that records messages and staged bytes and answers from a script. */
function scripted(answer: (sent: Sent) => { value?: unknown; bytes?: Uint8Array; error?: string }) {
  const sent: Sent[] = [];
  const staged = new Map<string, Uint8Array>();
  const replies = new Map<string, Uint8Array>();
  let next = 0;
  const transport: Transport = {
    async post(message) {
      const parsed = JSON.parse(message) as Sent;
      sent.push(parsed);
      const reply = answer(parsed);
      if (reply.error !== undefined) return JSON.stringify({ ok: false, error: reply.error });
      const ticket = reply.bytes ? `r${next++}` : undefined;
      if (ticket) replies.set(ticket, reply.bytes!);
      return JSON.stringify({ ok: true, value: reply.value ?? null, bytes: ticket });
    },
    async fetchBytes(ticket) {
      return replies.get(ticket)!;
    },
    async stageBytes(bytes) {
      const ticket = `s${next++}`;
      staged.set(ticket, bytes.slice());
      return ticket;
    },
  };
  return { bridge: bridgeOver(transport, "secret", "/", ":"), sent, staged };
}

const decode = (bytes: Uint8Array | undefined) => new TextDecoder().decode(bytes);

describe("options the shell reads", () => {
  test("only what differs from the default is sent", async () => {
    const { bridge, sent } = scripted(() => ({ value: { status: "locked" } }));
    await bridge.fileExists("sync-ledger.json", { baseDir: "AppLocalData", reportErrors: true });
    await bridge.fileExists("/demos");
    await bridge.secretLoad();
    await bridge.secretLoad(false);
    await bridge.secretStore("s", false);
    await bridge.secretStore("s", true);
    await bridge.secretClear(false);
    expect(sent.map(({ op, args }) => [op, args])).toEqual([
      ["file_exists", { path: "sync-ledger.json", baseDir: "AppLocalData", reportErrors: true }],
      ["file_exists", { path: "/demos" }],
      ["secret_load", {}],
      ["secret_load", { prompt: false }],
      ["secret_store", { secret: "s", prompt: false }],
      ["secret_store", { secret: "s" }],
      ["secret_clear", { prompt: false }],
    ]);
  });
});

describe("texts of files", () => {
  test.each([
    ["a short text goes inline", "x".repeat(STAGED_TEXT_FROM - 1), true],
    ["a long text crosses as staged UTF-8", "é€".repeat(STAGED_TEXT_FROM), false],
    ["a text at the threshold is staged", "{".repeat(STAGED_TEXT_FROM), false],
  ])("%s", async (_, text, inline) => {
    const { bridge, sent, staged } = scripted(() => ({ value: { text: 1 } }));
    await bridge.writeFileText("sync-ledger.json", text, { baseDir: "AppLocalData" });
    const [message] = sent;
    expect(message.op).toBe("write_file_text");
    expect(message.args).toMatchObject({ path: "sync-ledger.json", baseDir: "AppLocalData" });
    if (inline) {
      expect(message.args.pieces).toEqual([text]);
      expect(message.bytes).toBeUndefined();
    } else {
      expect(message.args.pieces).toEqual([new TextEncoder().encode(text).length]);
      expect(decode(staged.get(message.bytes!))).toBe(text);
    }
  });

  test("an answer that names no text written rejects with a text", async () => {
    const { bridge } = scripted(() => ({ value: null }));
    await expect(bridge.writeFileText("x.json", "{}")).rejects.toBe("the text was not written");
  });

  test.each([
    ["plain", "{}"],
    ["with a byte order mark, kept", "\uFEFF{}"],
    ["empty", ""],
  ])("reading answers through the byte channel: %s", async (_, text) => {
    const { bridge, sent } = scripted(() => ({ bytes: new TextEncoder().encode(text) }));
    expect(await bridge.readFileText("sync-ledger.json", { baseDir: "AppLocalData" })).toBe(text);
    expect(sent[0]).toMatchObject({ op: "read_file_text", args: { asBytes: true } });
  });
});

describe("texts written in pieces", () => {
  type Piece = string | number | [number, number];
  /** A shell that keeps the last text written in pieces, as the real one does. */
  function pieceShell() {
    let kept: { text: number; pieces: string[] } | null = null;
    let next = 1;
    const files = new Map<string, string>();
    const shell = scripted((message) => {
      const { path, pieces, base } = message.args as {
        path: string;
        pieces: Piece[];
        base: number | null;
      };
      if (path === "/read-only/x") return { error: "Read-only file system (os error 30)" };
      const earlier = base !== null && kept?.text === base ? kept : null;
      if (base !== null) kept = null;
      if (base !== null && earlier === null) return { value: { text: null } };
      const bytes = message.bytes ? shell.staged.get(message.bytes)! : new Uint8Array();
      let at = 0;
      const text: string[] = [];
      for (const piece of pieces) {
        if (typeof piece === "string") text.push(piece);
        else if (typeof piece === "number") text.push(decode(bytes.subarray(at, (at += piece))));
        else text.push(...earlier!.pieces.slice(piece[0], piece[1]));
      }
      files.set(path, text.join(""));
      kept = { text: next, pieces: text };
      return { value: { text: next++ } };
    });
    return { ...shell, files, forget: () => (kept = null) };
  }
  const FILE = "/data/sync-ledger.json";
  const record = (i: number) => `,\n    "r${i}.é€": {"note": "imported ${i}"}`;
  const pieces = (count: number, changed = -1) => [
    "{head",
    ...Array.from({ length: count }, (_, i) => record(i) + (i === changed ? "!" : "")),
    "tail}",
  ];

  test("the first text is staged whole with its pieces' lengths; later ones move what changed", async () => {
    const { bridge, sent, files } = pieceShell();
    const first = pieces(400);
    await bridge.writeFileText(FILE, first);
    expect(sent[0].args.pieces).toEqual(
      first.map((piece) => new TextEncoder().encode(piece).length),
    );
    expect(sent[0].bytes).toBeDefined();
    expect(files.get(FILE)).toBe(first.join(""));

    const second = [...pieces(401, 7)];
    await bridge.writeFileText(FILE, second);
    expect(sent[1].args).toMatchObject({ base: 1 });
    expect(sent[1].args.pieces).toEqual([[0, 8], second[8], [9, 401], second[401], second[402]]);
    expect(sent[1].bytes).toBeUndefined();
    expect(files.get(FILE)).toBe(second.join(""));
  });

  test.each<[string, (shell: ReturnType<typeof pieceShell>) => Promise<void>]>([
    ["the shell no longer keeps the earlier text", async ({ forget }) => void forget()],
    [
      "the last write in pieces failed",
      async ({ bridge }) =>
        expect(bridge.writeFileText("/read-only/x", ["a"])).rejects.toBe(
          "Read-only file system (os error 30)",
        ),
    ],
    [
      "the last text in pieces went to another file",
      async ({ bridge }) => bridge.writeFileText("/data/other", ["x"]),
    ],
  ])("the whole text is sent when %s", async (_, between) => {
    const shell = pieceShell();
    await shell.bridge.writeFileText(FILE, pieces(10));
    await between(shell);
    const next = pieces(11, 3);
    await shell.bridge.writeFileText(FILE, next);
    expect(shell.files.get(FILE)).toBe(next.join(""));
    expect(shell.sent.at(-1)!.args).toMatchObject({ base: null, pieces: next });
  });
});

describe("kept content", () => {
  test("is read with keep, hashed by rid and released once", async () => {
    const { bridge, sent } = scripted((message) =>
      message.op === "read_file_bytes"
        ? { value: { rid: 7, size: 42 } }
        : message.op === "bytes_digest"
          ? { value: "ab".repeat(32) }
          : {},
    );
    const kept = await bridge.readFileKept("/r/a.replay");
    expect(kept).toMatchObject({ rid: 7, size: 42 });
    expect(await bridge.bytesDigest(kept.rid)).toBe("ab".repeat(32));
    await kept.release();
    await kept.release();
    expect(sent.map((message) => [message.op, message.args])).toEqual([
      ["read_file_bytes", { path: "/r/a.replay", keep: true }],
      ["bytes_digest", { rid: 7 }],
      ["close_handle", { rid: 7 }],
    ]);
  });

  test("a body of parts stages the page's parts as one buffer and names kept ones by rid", async () => {
    const { bridge, sent, staged } = scripted(() => ({
      value: { status: 200, statusText: "OK", url: "u", headers: [] },
    }));
    const enc = (text: string) => new TextEncoder().encode(text);
    await bridge.httpFetch({
      method: "POST",
      url: "http://127.0.0.1:3000/x",
      headers: [],
      body: [enc("head"), { rid: 3 }, enc(""), enc("tail!"), { rid: 4 }],
    });
    const [message] = sent;
    expect(message.args.body).toEqual([
      { staged: 4 },
      { rid: 3 },
      { staged: 0 },
      { staged: 5 },
      { rid: 4 },
    ]);
    expect(decode(staged.get(message.bytes!))).toBe("headtail!");
  });

  test("a one-buffer body is staged as before", async () => {
    const { bridge, sent, staged } = scripted(() => ({
      value: { status: 204, statusText: "", url: "u", headers: [] },
    }));
    await bridge.httpFetch({ method: "POST", url: "u", headers: [], body: new Uint8Array([1, 2]) });
    expect(sent[0].args).not.toHaveProperty("body");
    expect(staged.get(sent[0].bytes!)).toEqual(new Uint8Array([1, 2]));
  });
});

describe("inside the shell", () => {
  const SECRET = "5ec7e75ec7e75ec7e75ec7e75ec7e75e";
  const BYTES = "orvane-bytes://bridge";

  // The native side's own JSON, out of reach of the page's wrapping.
  const nativeJson = { parse: JSON.parse, stringify: JSON.stringify };

  /** A stand-in for the engine's message handler, with postMessage on its prototype. */
  class Handler {
    messages: string[] = [];
    postMessage(message: string): Promise<unknown> {
      this.messages.push(message);
      const { op, command, stage } = nativeJson.parse(message) as {
        op?: string;
        command?: string;
        stage?: number;
      };
      const reply =
        op === "read_file_text"
          ? { ok: true, bytes: "t1" }
          : stage === STAGED_TEXT_FROM
            ? { ok: true, value: "p1" }
            : { ok: true, value: op === "write_file_text" ? { text: 1 } : (op ?? command) };
      return Promise.resolve(nativeJson.stringify(reply));
    }
  }

  /** Loads the module as the page does: the shell's hand-off present, nothing wrapped yet. */
  async function loadInShell() {
    const handler = new Handler();
    const fetched: string[] = [];
    const scope = globalThis as unknown as Record<string, unknown>;
    scope.webkit = { messageHandlers: { orvane: handler } };
    scope.__orvaneShell = Object.freeze({
      secret: SECRET,
      separator: "/",
      delimiter: ":",
      bytesBase: BYTES,
    });
    vi.stubGlobal("fetch", async (url: string) => {
      fetched.push(url);
      const response = new Response(url.includes("/put/") ? "t2" : new Uint8Array([1, 2, 3]));
      // As the engine's responses do: the address they answered.
      Object.defineProperty(response, "url", { value: url });
      return response;
    });
    vi.resetModules();
    const module = await import("./bridge");
    return { module, handler, fetched, scope };
  }

  test("script that wraps the built-ins after load never sees the secret, and calls still work", async () => {
    const { module, handler, fetched, scope } = await loadInShell();
    const seen: unknown[] = [];
    const spy = <A extends unknown[], R>(real: (...args: A) => R) =>
      function (this: unknown, ...args: A): R {
        seen.push(this, ...args);
        return real.apply(this, args);
      };
    const saved = {
      stringify: JSON.stringify,
      parse: JSON.parse,
      text: Response.prototype.text,
      arrayBuffer: Response.prototype.arrayBuffer,
    };
    try {
      // The wrappings a hostile script would try, each on what the bridge used to look up late.
      JSON.stringify = spy(saved.stringify) as typeof JSON.stringify;
      JSON.parse = spy(saved.parse);
      vi.stubGlobal("fetch", spy(globalThis.fetch));
      handler.postMessage = spy(handler.postMessage.bind(handler));
      Handler.prototype.postMessage = spy(Handler.prototype.postMessage);
      Response.prototype.text = spy(saved.text);
      Response.prototype.arrayBuffer = spy(saved.arrayBuffer);
      Object.defineProperty(Object.prototype, "toJSON", {
        configurable: true,
        value(this: unknown) {
          seen.push(this);
          return this;
        },
      });
      expect(() => {
        Promise.prototype.then = spy(Promise.prototype.then);
      }).toThrow(TypeError);

      const bridge = module.createNativeBridge()!;
      expect(await bridge.readFileText("/r/a.json")).toBe("\u0001\u0002\u0003");
      await bridge.writeFileText("x.json", "y".repeat(module.STAGED_TEXT_FROM));
      expect(await bridge.command("zor_demos_folder")).toBe("zor_demos_folder");
    } finally {
      delete (Object.prototype as Record<string, unknown>).toJSON;
      Object.assign(JSON, { stringify: saved.stringify, parse: saved.parse });
      Response.prototype.text = saved.text;
      Response.prototype.arrayBuffer = saved.arrayBuffer;
      vi.unstubAllGlobals();
    }

    const leaked = seen.filter((value) => {
      if (value instanceof Response) return value.url.includes(SECRET);
      return String(JSON.stringify(value) ?? value).includes(SECRET);
    });
    expect(leaked).toEqual([]);
    expect(handler.messages.map((m) => JSON.parse(m).secret)).toEqual([
      SECRET,
      SECRET,
      SECRET,
      SECRET,
    ]);
    expect(fetched).toEqual([`${BYTES}/get/t1`, `${BYTES}/put/p1`]);
    expect(scope.__orvaneShell).toBeUndefined();
  });

  test("a getter for `then` on Object.prototype sees neither the secret nor a ticket before it is used", async () => {
    const { module, handler, fetched } = await loadInShell();
    // Every value a promise resolves with is handed to it, the byte channel's responses among
    // them; a ticket seen before its use would let script take the bytes first.
    const seen: unknown[] = [];
    Object.defineProperty(Object.prototype, "then", {
      configurable: true,
      get(this: unknown) {
        seen.push(this);
        return undefined;
      },
    });
    try {
      const bridge = module.createNativeBridge()!;
      expect(await bridge.readFileText("/r/a.json")).toBe("\u0001\u0002\u0003");
      await bridge.writeFileText("x.json", "y".repeat(module.STAGED_TEXT_FROM));
    } finally {
      delete (Object.prototype as Record<string, unknown>).then;
      vi.unstubAllGlobals();
    }
    const responses = seen.filter((value) => value instanceof Response) as Response[];
    expect(responses.map((response) => response.url)).toEqual([
      `${BYTES}/get/t1`,
      `${BYTES}/put/p1`,
    ]);
    const others = seen
      .filter((value) => !(value instanceof Response))
      .map((value) => String(JSON.stringify(value)));
    for (const secretOrTicket of [SECRET, '"t1"', '"p1"', '"t2"'])
      expect(others.filter((text) => text.includes(secretOrTicket))).toEqual([]);
    expect(handler.messages).toHaveLength(3);
    expect(fetched).toHaveLength(2);
  });

  test("hands the bridge out once", async () => {
    const { module } = await loadInShell();
    expect(module.createNativeBridge()).not.toBeNull();
    expect(module.createNativeBridge()).toBeNull();
    vi.unstubAllGlobals();
  });
});
