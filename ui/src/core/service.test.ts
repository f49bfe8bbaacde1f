import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { setBridge } from "./host";
import { fetchService, isHosted, openSitePage, requestJson, SERVICE_ORIGIN } from "./service";
import { FakeBridge } from "./testing/fake-bridge";
import { FakeService } from "./testing/fake-service";

let bridge: FakeBridge;
let service: FakeService;

beforeEach(() => {
  bridge = new FakeBridge();
  service = new FakeService();
  bridge.http = service.handle;
  setBridge(bridge);
});

afterEach(() => {
  setBridge(null);
  vi.unstubAllGlobals();
  vi.unstubAllEnvs();
  vi.resetModules();
});

describe("service origin", () => {
  test.each([
    ["https://example.test/", "https://example.test/api/auth/refresh"],
    ["https://example.test", "https://example.test/api/auth/refresh"],
    // Only one slash is removed, once.
    ["https://example.test//", "https://example.test//api/auth/refresh"],
  ])("configured %s gives %s", async (configured, expected) => {
    vi.stubEnv("VITE_SERVICE_ORIGIN", configured);
    vi.resetModules();
    const fresh = await import("./service");
    const host = await import("./host");
    host.setBridge(bridge);
    await fresh.fetchService("/api/auth/refresh", { method: "POST" });
    expect(service.requests[0].url).toBe(expected);
  });

  test("defaults to the Orvane statistics origin", () => {
    expect(SERVICE_ORIGIN).toBe("https://stats.orvane.gg");
  });
});

describe("hosted requests", () => {
  test("go through httpFetch with lower-case header pairs and UTF-8 body bytes", async () => {
    service.on("/api/auth/sign-in", { status: 200, body: { fine: true } });
    const reply = await requestJson("/api/auth/sign-in", {
      method: "post",
      headers: { "X-Extra": "1" },
      body: JSON.stringify({ email: "zoë@example.test" }),
    });

    expect(reply).toEqual({ ok: true, status: 200, body: { fine: true } });
    const [sent] = bridge.calls.filter((c) => c.op === "httpFetch").map((c) => c.args[0]) as {
      method: string;
      headers: [string, string][];
      body: Uint8Array;
    }[];
    expect(sent.method).toBe("POST");
    expect(sent.headers).toEqual(
      expect.arrayContaining([
        ["x-extra", "1"],
        ["content-type", "application/json"],
      ]),
    );
    expect(sent.headers.every(([name]) => name === name.toLowerCase())).toBe(true);
    expect(Buffer.from(sent.body).toString("utf8")).toBe('{"email":"zoë@example.test"}');
  });

  test.each([
    ["a text body without a content type", { body: "{}" }, "application/json"],
    [
      "a content type given in another letter case",
      { body: "{}", headers: { "content-TYPE": "text/plain" } },
      "text/plain",
    ],
    ["no body", {}, undefined],
  ])("requestJson with %s", async (_, options, expected) => {
    service.on("/x", { status: 200 });
    await requestJson("/x", { method: "POST", ...options });
    expect(service.requests[0].headers["content-type"]).toBe(expected);
  });

  test("an empty body is sent as no body", async () => {
    service.on("/api/auth/sign-out", { status: 200 });
    await fetchService("/api/auth/sign-out", { method: "POST", body: "" });
    expect(service.requests[0].bytes).toBeUndefined();
  });

  test.each([
    ["500 with an HTML page", { status: 500, body: "<html><body>Oops</body></html>" }, false, 500],
    ["204 without a body", { status: 204 }, true, 204],
    ["200 with an empty body", { status: 200, body: "" }, true, 200],
  ])("a reply of %s has body null", async (_, reply, ok, status) => {
    service.on("/api/x", reply);
    await expect(requestJson("/api/x", { method: "GET" })).resolves.toEqual({
      ok,
      status,
      body: null,
    });
  });

  test("a request the native service refuses rejects with its plain text", async () => {
    service.on("/api/x", { reject: "forbidden url: https://stats.orvane.gg/api/x" });
    await expect(requestJson("/api/x")).rejects.toBe(
      "forbidden url: https://stats.orvane.gg/api/x",
    );
  });

  test("an HTTP error status is an answer, not a failure", async () => {
    service.on("/api/x", { status: 404, body: { error: "missing" } });
    const response = await fetchService("/api/x");
    expect(response.ok).toBe(false);
    expect(response.status).toBe(404);
    await expect(response.json()).resolves.toEqual({ error: "missing" });
  });
});

describe("outside the shell", () => {
  beforeEach(() => setBridge(null));

  test("isHosted follows the bridge at every call", () => {
    expect(isHosted()).toBe(false);
    setBridge(bridge);
    expect(isHosted()).toBe(true);
  });

  test("form data keeps the encoder's multipart content type; text gets JSON", async () => {
    const seen: Request[] = [];
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      seen.push(new Request(url, init));
      return new Response(null, { status: 204 });
    });
    const form = new FormData();
    form.append("a", "b");
    await requestJson("/api/form", { method: "POST", body: form });
    await requestJson("/api/json", { method: "POST", body: "{}" });

    expect(seen[0].url).toBe("https://stats.orvane.gg/api/form");
    expect(seen[0].headers.get("content-type")).toMatch(/^multipart\/form-data; boundary=/);
    expect(seen[1].headers.get("content-type")).toBe("application/json");
  });

  test("a failed page fetch rejects with its error", async () => {
    const failure = new TypeError("Load failed");
    vi.stubGlobal("fetch", async () => {
      throw failure;
    });
    await expect(requestJson("/api/x")).rejects.toBe(failure);
  });
});

describe("openSitePage", () => {
  test.each(["auth/reset-password", "/auth/reset-password"])(
    "%s opens the same address in the browser",
    async (path) => {
      await openSitePage(path);
      expect(bridge.opened).toEqual(["https://stats.orvane.gg/auth/reset-password"]);
    },
  );

  test.each([
    ["the opener refuses", () => bridge.fail("openExternalUrl", "forbidden url")],
    ["there is no bridge", () => setBridge(null)],
  ])("falls back to a new browsing context when %s", async (_, arrange) => {
    arrange();
    const open = vi.fn();
    vi.stubGlobal("window", { open });
    await openSitePage("/api/steam/login?desktop=1");
    expect(open).toHaveBeenCalledWith(
      "https://stats.orvane.gg/api/steam/login?desktop=1",
      "_blank",
      "noopener,noreferrer",
    );
  });

  test("settles without a window and without a bridge", async () => {
    setBridge(null);
    await expect(openSitePage("/x")).resolves.toBeUndefined();
  });
});
