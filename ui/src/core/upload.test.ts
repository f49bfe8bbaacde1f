import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { setBridge } from "./host";
import { composeMessage, isAlreadyUploaded, postReplay, uploadReplay } from "./upload";
import { FakeBridge } from "./testing/fake-bridge";
import { FakeService, type Reply } from "./testing/fake-service";
import { parseMultipart } from "./testing/parse-multipart";

const PATH = "/api/process-replay";
const bytes = new TextEncoder().encode("replay bytes");

let service: FakeService;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  service = new FakeService();
  bridge.http = service.handle;
  setBridge(bridge);
});

afterEach(() => {
  setBridge(null);
  vi.unstubAllGlobals();
});

describe("uploadReplay classification", () => {
  test.each<[string, Reply | { reject: string }, object]>([
    // the request cannot be completed
    [
      "refused by the native service",
      { reject: "connection refused" },
      { ok: false, retry: true, message: "connection failed" },
    ],
    // 401 and 403
    [
      "401 without a body",
      { status: 401 },
      { ok: false, retry: true, message: "Not allowed to upload. Sign in again." },
    ],
    [
      "401 with error null",
      { status: 401, body: { error: null } },
      { ok: false, retry: true, message: "Not allowed to upload. Sign in again." },
    ],
    [
      "403 with an error text",
      { status: 403, body: { error: "Token expired" } },
      { ok: false, retry: true, message: "Token expired" },
    ],
    [
      "401 that says already uploaded is still retried",
      { status: 401, body: { error: "already been uploaded" } },
      { ok: false, retry: true, message: "already been uploaded" },
    ],
    // other failing statuses that say the replay is known already
    [
      "409 with error in mixed case",
      { status: 409, body: { error: "Replay has Already Been Uploaded" } },
      { ok: true, status: "skipped", message: "Replay has Already Been Uploaded" },
    ],
    [
      "409 with a this-team reason",
      { status: 409, body: { reason: "ALREADY uploaded by THIS TEAM", match_guid: "g1" } },
      { ok: true, status: "skipped", message: "ALREADY uploaded by THIS TEAM (g1)" },
    ],
    [
      "400 naming both teams",
      { status: 400, body: { error: "Both teams have uploaded this match" } },
      { ok: true, status: "skipped", message: "Both teams have uploaded this match" },
    ],
    [
      "503 that says already uploaded",
      { status: 503, body: { error: "already been uploaded" } },
      { ok: true, status: "skipped", message: "already been uploaded" },
    ],
    // other failing statuses
    [
      "422 without a body",
      { status: 422 },
      { ok: false, retry: false, message: "Upload failed (422)" },
    ],
    [
      "400 with an error text",
      { status: 400, body: { error: "Not a replay file" } },
      { ok: false, retry: false, message: "Not a replay file" },
    ],
    [
      "400 with only a this-team text",
      { status: 400, body: { error: "this team is unknown" } },
      { ok: false, retry: false, message: "this team is unknown" },
    ],
    [
      "500 without a body",
      { status: 500 },
      { ok: false, retry: true, message: "Upload failed (500)" },
    ],
    [
      "503 with an HTML page",
      { status: 503, body: "<html>busy</html>" },
      { ok: false, retry: true, message: "Upload failed (503)" },
    ],
    [
      "429",
      { status: 429, body: { error: "Slow down" } },
      { ok: false, retry: true, message: "Slow down" },
    ],
    ["499", { status: 499 }, { ok: false, retry: false, message: "Upload failed (499)" }],
    // 2xx
    [
      "200 failed with reason and guid",
      { status: 200, body: { status: "failed", reason: "Corrupt", match_guid: "g2" } },
      { ok: false, retry: false, message: "Corrupt (g2)" },
    ],
    [
      "200 failed with an already-uploaded text",
      { status: 200, body: { status: "failed", error: "already been uploaded" } },
      { ok: false, retry: false, message: "already been uploaded" },
    ],
    [
      "200 failed alone",
      { status: 200, body: { status: "failed" } },
      { ok: false, retry: false, message: "failed" },
    ],
    [
      "200 skipped with reason",
      { status: 200, body: { status: "skipped", reason: "Bot match" } },
      { ok: true, status: "skipped", message: "Bot match" },
    ],
    [
      "201 imported with guid",
      { status: 201, body: { status: "imported", match_guid: "g3" } },
      { ok: true, status: "imported", message: "imported: g3" },
    ],
    [
      "200 merged",
      { status: 200, body: { status: "merged" } },
      { ok: true, status: "merged", message: "merged" },
    ],
    [
      "200 with an empty body",
      { status: 200, body: "" },
      { ok: true, status: "imported", message: "uploaded" },
    ],
    [
      "200 with a body that is not JSON",
      { status: 200, body: "OK" },
      { ok: true, status: "imported", message: "uploaded" },
    ],
    ["204", { status: 204 }, { ok: true, status: "imported", message: "uploaded" }],
    [
      "200 without status",
      { status: 200, body: { match_guid: "g4" } },
      { ok: true, status: "imported", message: "uploaded" },
    ],
    [
      "200 with another status",
      { status: 200, body: { status: "queued", match_guid: "g5" } },
      { ok: true, status: "imported", message: "queued: g5" },
    ],
  ])("%s", async (_, reply, expected) => {
    service.on(PATH, reply);
    await expect(uploadReplay("a.replay", bytes, "tok")).resolves.toEqual(expected);
  });

  test("outside the shell a failed page request gives the error's message", async () => {
    setBridge(null);
    vi.stubGlobal("fetch", async () => {
      throw new TypeError("Load failed");
    });
    await expect(uploadReplay("a.replay", bytes, null)).resolves.toEqual({
      ok: false,
      retry: true,
      message: "Load failed",
    });
  });
});

describe("the upload request", () => {
  test.each([
    ["a token", "tok-1", "Bearer tok-1"],
    ["no token", null, undefined],
    ["an empty token", "", undefined],
  ])("with %s", async (_, token, authorization) => {
    service.on(PATH, { status: 200 });
    await uploadReplay("a.replay", bytes, token);
    const [request] = service.to(PATH);
    expect(request.method).toBe("POST");
    expect(request.url).toBe("https://stats.orvane.gg/api/process-replay");
    expect(request.headers["authorization"]).toBe(authorization);
  });

  test("is one multipart part a server can read back", async () => {
    service.on(PATH, { status: 200 });
    const content = Uint8Array.from({ length: 1000 }, (_, i) => (i * 7) % 256);
    await uploadReplay('Match "final".replay', content, null);

    const [request] = service.to(PATH);
    const parts = await parseMultipart(request.headers["content-type"], request.bytes!);
    expect(parts).toEqual([
      {
        field: "file",
        filename: "Match %22final%22.replay",
        mimeType: "application/octet-stream",
        bytes: Buffer.from(content),
      },
    ]);
  });

  test("outside the shell goes out as the page's form data", async () => {
    setBridge(null);
    let sent: Request | undefined;
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      sent = new Request(url, init);
      return new Response(JSON.stringify({ status: "imported" }), { status: 200 });
    });
    await expect(uploadReplay("b.replay", bytes, "tok")).resolves.toMatchObject({ ok: true });

    expect(sent!.headers.get("authorization")).toBe("Bearer tok");
    const parts = await parseMultipart(
      sent!.headers.get("content-type")!,
      new Uint8Array(await sent!.arrayBuffer()),
    );
    expect(parts).toEqual([
      {
        field: "file",
        filename: "b.replay",
        mimeType: "application/octet-stream",
        bytes: Buffer.from(bytes),
      },
    ]);
  });
});

describe("composeMessage", () => {
  test.each<[string, unknown, string]>([
    ["no body", null, "fallback"],
    ["error first", { error: "E", reason: "R", status: "imported", match_guid: "G" }, "E"],
    ["empty error is skipped", { error: "", reason: "R" }, "R"],
    ["reason with guid", { reason: "R", match_guid: "G" }, "R (G)"],
    ["reason with empty guid", { reason: "R", match_guid: "" }, "R"],
    ["status with guid", { status: "merged", match_guid: "G" }, "merged: G"],
    ["status alone", { status: "skipped" }, "skipped"],
    ["guid alone", { match_guid: "G" }, "fallback"],
    ["empty object", {}, "fallback"],
    ["members that are not texts", { error: 5, reason: null, status: true }, "fallback"],
  ])("%s", (_, body, expected) => {
    expect(composeMessage(body, "fallback")).toBe(expected);
  });
});

describe("isAlreadyUploaded", () => {
  test.each([
    ["Replay from BOTH TEAMS received", true],
    ["This has already been uploaded.", true],
    ["already counted for this team", true],
    ["This Team: Already", true],
    ["this team", false],
    ["already", false],
    ["uploaded already", false],
    ["", false],
  ])("%j → %s", (text, expected) => {
    expect(isAlreadyUploaded(text)).toBe(expected);
  });
});

describe("a replay kept by the shell", () => {
  const boundary = () => "----OrvaneFormBoundary0123456789abcdef0123456789abcdef";
  const payloads: [string, string, Uint8Array][] = [
    ["plain", "a.replay", bytes],
    [
      "non-ASCII name with quotes",
      'Mätch "1"\r\n.replay',
      new Uint8Array([0, 255, 13, 10, 45, 45]),
    ],
    ["empty", "e.replay", new Uint8Array(0)],
    [
      "binary, 30 000 bytes",
      "big.replay",
      Uint8Array.from({ length: 30_000 }, (_, i) => (i * 31) & 255),
    ],
  ];

  test.each(payloads)(
    "%s: head, kept buffer and tail put the same bytes on the wire as one buffer",
    async (_, name, content) => {
      service.on(PATH, { status: 200 });
      bridge.addFile("/r/" + name.replace(/[\r\n"]/g, "_"), content);
      const kept = await bridge.readFileKept("/r/" + name.replace(/[\r\n"]/g, "_"));
      const type = "application/octet-stream";
      await postReplay(PATH, "tok", { name, type, bytes: kept }, boundary);
      await postReplay(PATH, "tok", { name, type, bytes: content }, boundary);

      const [fromParts, fromBuffer] = service.to(PATH);
      const sent = bridge.calls.filter((call) => call.op === "httpFetch");
      expect(Array.isArray((sent[0].args[0] as { body: unknown }).body)).toBe(true);
      expect(fromParts.bytes).toEqual(fromBuffer.bytes);
      expect(fromParts.headers).toEqual(fromBuffer.headers);
      const parsed = await parseMultipart(fromParts.headers["content-type"], fromParts.bytes!);
      expect(parsed).toHaveLength(1);
      expect(parsed[0]).toMatchObject({ field: "file", mimeType: type });
      expect(new Uint8Array(parsed[0].bytes)).toEqual(content);
    },
  );

  test("uploadReplay sends kept content and classifies the answer as for page bytes", async () => {
    service.on(PATH, { status: 200, body: { status: "merged", match_guid: "g" } });
    bridge.addFile("/r/k.replay", bytes);
    const kept = await bridge.readFileKept("/r/k.replay");
    expect(await uploadReplay("k.replay", kept, null)).toEqual({
      ok: true,
      status: "merged",
      message: "merged: g",
    });
    const [seen] = service.to(PATH);
    expect(seen.headers.authorization).toBeUndefined();
    const parsed = await parseMultipart(seen.headers["content-type"], seen.bytes!);
    expect(parsed[0].filename).toBe("k.replay");
  });

  test("released content cannot be sent: a retry, as for a request that cannot be sent", async () => {
    service.on(PATH, { status: 200 });
    bridge.addFile("/r/k.replay", bytes);
    const kept = await bridge.readFileKept("/r/k.replay");
    await kept.release();
    expect(await uploadReplay("k.replay", kept, "tok")).toEqual({
      ok: false,
      retry: true,
      message: "connection failed",
    });
    expect(service.to(PATH)).toHaveLength(0);
  });
});
