import { describe, expect, test, vi } from "vitest";
import { bridgeOver, STAGED_TEXT_FROM, type Transport } from "./bridge";

interface Sent {
  op: string;
  args: Record<string, unknown>;
  bytes?: string;
}

/** A transport that records messages and staged bytes and answers from a script. */
function scripted(answer: (sent: Sent) => { value?: unknown; bytes?: Uint8Array }) {
  const sent: Sent[] = [];
  const staged = new Map<string, Uint8Array>();
  const replies = new Map<string, Uint8Array>();
  let next = 0;
  const transport: Transport = {
    async post(message) {
      const parsed = JSON.parse(message) as Sent;
      sent.push(parsed);
      const reply = answer(parsed);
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
    const { bridge, sent, staged } = scripted(() => ({}));
    await bridge.writeFileText("sync-ledger.json", text, { baseDir: "AppLocalData" });
    const [message] = sent;
    expect(message.op).toBe("write_file_text");
    expect(message.args.path).toBe("sync-ledger.json");
    expect(message.args.baseDir).toBe("AppLocalData");
    if (inline) {
      expect(message.args.text).toBe(text);
      expect(message.bytes).toBeUndefined();
    } else {
      expect(message.args).not.toHaveProperty("text");
      expect(decode(staged.get(message.bytes!))).toBe(text);
    }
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
        op === "read_file_bytes"
          ? { ok: true, bytes: "t1" }
          : stage === STAGED_TEXT_FROM
            ? { ok: true, value: "p1" }
            : { ok: true, value: op ?? command };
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
      expect(await bridge.readFileBytes("/r/a.replay")).toEqual(new Uint8Array([1, 2, 3]));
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
      expect(await bridge.readFileBytes("/r/a.replay")).toEqual(new Uint8Array([1, 2, 3]));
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
