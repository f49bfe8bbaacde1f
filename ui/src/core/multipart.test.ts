import { describe, expect, test } from "vitest";
import { buildMultipart, containsBytes, escapeDispositionValue } from "./multipart";
import { parseMultipart } from "./testing/parse-multipart";

const allByteValues = Uint8Array.from({ length: 512 }, (_, i) => i % 256);

describe("buildMultipart", () => {
  test.each([
    ["2024-05-01 match.replay"],
    ['say "gg".replay'],
    ["line\r\nbreak.replay"],
    ["Ünïcödé 試合.replay"],
  ])("a server reads back name, file name, type and exact bytes for %j", async (name) => {
    const built = buildMultipart("file", {
      name,
      type: "application/octet-stream",
      bytes: allByteValues,
    });
    const parts = await parseMultipart(built.contentType, built.body);

    expect(parts).toHaveLength(1);
    expect(parts[0].field).toBe("file");
    expect(parts[0].filename).toBe(escapeDispositionValue(name));
    expect(parts[0].mimeType).toBe("application/octet-stream");
    expect(Buffer.compare(parts[0].bytes, Buffer.from(allByteValues))).toBe(0);
  });

  test("escapes the file name as the page's own form encoder does", async () => {
    const name = 'a "quoted"\r\nname.replay';
    const form = new FormData();
    form.append("file", new Blob([new Uint8Array([1])]), name);
    const page = new Response(form);
    const pageParts = await parseMultipart(
      page.headers.get("content-type")!,
      new Uint8Array(await page.arrayBuffer()),
    );

    const built = buildMultipart("file", {
      name,
      type: "application/octet-stream",
      bytes: new Uint8Array([1]),
    });
    const ourParts = await parseMultipart(built.contentType, built.body);
    expect(ourParts[0].filename).toBe(pageParts[0].filename);
    expect(ourParts[0].filename).toBe("a %22quoted%22%0D%0Aname.replay");
  });

  test("draws a new boundary while the candidate occurs in the bytes", async () => {
    const bytes = new TextEncoder().encode("payload with --taken-boundary inside");
    const candidates = ["taken-boundary", "free-boundary"];
    const built = buildMultipart(
      "file",
      { name: "a.replay", type: "application/octet-stream", bytes },
      () => candidates.shift()!,
    );

    expect(built.boundary).toBe("free-boundary");
    expect(built.contentType).toBe("multipart/form-data; boundary=free-boundary");
    const [part] = await parseMultipart(built.contentType, built.body);
    expect(part.bytes.toString()).toBe("payload with --taken-boundary inside");
  });

  test("random boundaries differ and the body is framed with CRLF", () => {
    const part = { name: "a.replay", type: "application/octet-stream", bytes: new Uint8Array([7]) };
    const first = buildMultipart("file", part);
    const second = buildMultipart("file", part);
    expect(first.boundary).not.toBe(second.boundary);

    const text = Buffer.from(first.body).toString("latin1");
    expect(text.startsWith(`--${first.boundary}\r\n`)).toBe(true);
    expect(text.endsWith(`\r\n--${first.boundary}--\r\n`)).toBe(true);
  });
});

describe("containsBytes", () => {
  const enc = (s: string) => new TextEncoder().encode(s);
  test.each([
    ["abc", "abc", true],
    ["xxabc", "abc", true],
    ["abcxx", "abc", true],
    ["ababc", "abc", true],
    ["abab", "abc", false],
    ["ab", "abc", false],
    ["cab", "abc", false],
  ])("%j contains %j: %s", (haystack, needle, expected) => {
    expect(containsBytes(enc(haystack), enc(needle))).toBe(expected);
  });
});
