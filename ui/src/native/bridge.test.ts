import { describe, expect, test } from "vitest";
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
