import http from "node:http";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { multipartBody, replayPart, signedIn, startServer } from "./helpers.js";

let server;
beforeEach(async () => {
  server = await startServer();
});
afterEach(async () => {
  await server.app.close();
});

const addFault = (rule) => server.post("/__admin/faults", rule);
const uploadStatus = async (data) => (await server.upload([replayPart(data)])).status;

/**
 * A raw HTTP request; settles with the answer or the connection error.
 * @returns {Promise<{ status?: number, body?: string, error?: NodeJS.ErrnoException }>}
 */
function rawRequest(url, { method = "POST", headers = {}, body } = {}) {
  return new Promise((resolve) => {
    const req = http.request(url, { method, headers, agent: false }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () =>
        resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }),
      );
      res.on("error", (error) => resolve({ error }));
    });
    req.on("error", (error) => resolve({ error }));
    req.end(body);
  });
}

async function uploadOverHttp(base, bytes) {
  const { payload, contentType } = multipartBody([replayPart(bytes)]);
  return rawRequest(`${base}/api/process-replay`, {
    headers: { "content-type": contentType, "content-length": String(payload.length) },
    body: payload,
  });
}

async function until(check) {
  for (;;) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 10));
  }
}

describe("fault injection", () => {
  it("answers the given status and body for the next N matching requests only", async () => {
    const added = await addFault({
      path: "/api/process-replay",
      status: 503,
      times: 2,
      body: { error: "busy" },
    });
    expect(added.status).toBe(201);
    const id = added.body.faults[0].id;

    // Other paths are untouched.
    expect((await server.post("/api/auth/refresh", { refresh_token: "x" })).status).toBe(401);
    for (const data of ["a", "b"]) {
      const res = await server.upload([replayPart(data)]);
      expect(res).toMatchObject({ status: 503, body: { error: "busy" } });
    }
    expect(await uploadStatus("a")).toBe(200);
    expect((await server.get("/__admin/faults")).body.faults).toEqual([]);

    const log = (await server.get("/__admin/requests?path=/api/process-replay")).body.requests;
    expect(log.map((e) => [e.status, e.fault])).toEqual([
      [503, id],
      [503, id],
      [200, null],
    ]);
    expect(server.lines).toContain(`POST /api/process-replay 503 (fault #${id})`);
  });

  it.each([
    [
      "a 401 with an error",
      { status: 401, body: { error: "Token revoked." } },
      401,
      '{"error":"Token revoked."}',
      /json/,
    ],
    [
      "a 500 HTML page",
      { status: 500, body: "<h1>oops</h1>", content_type: "text/html" },
      500,
      "<h1>oops</h1>",
      /text\/html/,
    ],
    ["a 429 without a body", { status: 429, headers: { "retry-after": "3" } }, 429, "", undefined],
  ])("answers %s", async (_name, rule, status, payload, type) => {
    await addFault({ path: "/api/process-replay", ...rule });
    const { payload: body, contentType } = multipartBody([replayPart("x")]);
    const res = await server.app.inject({
      method: "POST",
      url: "/api/process-replay",
      headers: { "content-type": contentType },
      payload: body,
    });
    expect(res.statusCode).toBe(status);
    expect(res.payload).toBe(payload);
    if (type) expect(res.headers["content-type"]).toMatch(type);
    if (rule.headers) expect(res.headers["retry-after"]).toBe("3");
  });

  it("matches by method, and keeps a rule with times 0 until cleared", async () => {
    await addFault({ path: "/api/steam/login", method: "post", status: 500, times: 0 });
    expect((await server.get("/api/steam/login")).status).toBe(200);
    for (let i = 0; i < 3; i++) {
      expect((await server.post("/api/steam/login", {})).status).toBe(500);
    }
    expect((await server.get("/__admin/faults")).body.faults[0]).toMatchObject({
      hits: 3,
      remaining: null,
    });
    await server.app.inject({ method: "DELETE", url: "/__admin/faults" });
    expect((await server.post("/api/steam/login", {})).status).not.toBe(500);
  });

  it("delays an answer without changing it", async () => {
    await addFault({ path: "/api/auth/sign-in", delay_ms: 20 });
    const res = await server.post("/api/auth/sign-in", { email: "a@b.co", password: "secret1" });
    expect(res).toMatchObject({ status: 401, body: { error: "Invalid email or password." } });
    expect((await server.get("/__admin/requests")).body.requests[0].fault).toBe(1);
  });

  it.each([
    ["no action", { path: "/x" }],
    ["an unknown action", { action: "explode" }],
    ["a status out of range", { status: 700 }],
    ["a path without a slash", { status: 500, path: "api" }],
    ["a negative count", { status: 500, times: -1 }],
    ["headers that are not texts", { status: 500, headers: { a: 1 } }],
  ])("refuses a rule with %s and adds none of its batch", async (_name, rule) => {
    const res = await addFault([{ status: 500, path: "/fine" }, rule]);
    expect(res.status).toBe(400);
    expect(res.body.error).toEqual(expect.any(String));
    expect((await server.get("/__admin/faults")).body.faults).toEqual([]);
  });

  it("takes rules from FAULTS at start", async () => {
    const other = await startServer({
      env: { FAULTS: '[{"path":"/api/auth/refresh","status":500}]' },
    });
    try {
      expect((await other.post("/api/auth/refresh", { refresh_token: "x" })).status).toBe(500);
      expect((await other.post("/api/auth/refresh", { refresh_token: "x" })).status).toBe(401);
    } finally {
      await other.app.close();
    }
  });

  describe("over real connections", () => {
    let base;
    beforeEach(async () => {
      base = await server.app.listen({ host: "127.0.0.1", port: 0 });
    });

    it("reads the whole upload before a fault answer, so the client sees the status", async () => {
      await addFault({ path: "/api/process-replay", status: 503 });
      const res = await uploadOverHttp(base, Buffer.alloc(4 * 1024 * 1024, 1));
      expect(res.status).toBe(503);
    });

    it("holds a connection unanswered until the faults are cleared", async () => {
      await addFault({ path: "/api/process-replay", action: "hang" });
      const pending = uploadOverHttp(base, Buffer.alloc(100_000, 2));
      await until(async () => {
        const { requests } = (await server.get("/__admin/requests")).body;
        return requests[0]?.outcome === "hang";
      });
      const cleared = await server.app.inject({ method: "DELETE", url: "/__admin/faults" });
      expect(cleared.json()).toEqual({ released: 1 });
      const res = await pending;
      expect(res.status).toBeUndefined();
      expect(res.error?.code).toBe("ECONNRESET");
      expect((await server.get("/__admin/replays")).body.replays).toEqual([]);
    });

    it("drops a connection part way through the upload body", async () => {
      await addFault({ path: "/api/process-replay", action: "drop", drop_after_bytes: 64 * 1024 });
      const size = 8 * 1024 * 1024;
      const res = await uploadOverHttp(base, Buffer.alloc(size, 3));
      expect(res.status).toBeUndefined();
      expect(["ECONNRESET", "EPIPE"]).toContain(res.error?.code);

      const [entry] = (await server.get("/__admin/requests")).body.requests;
      expect(entry).toMatchObject({ outcome: "dropped", status: null, fault: 1 });
      expect(entry.bytes_received).toBeGreaterThanOrEqual(64 * 1024);
      expect(entry.bytes_received).toBeLessThan(size);
      expect((await server.get("/__admin/replays")).body.replays).toEqual([]);

      // The rule is used up: the next upload goes through.
      expect((await uploadOverHttp(base, Buffer.alloc(1000, 3))).status).toBe(200);
    });

    it("takes an empty sign-out POST with or without a content type", async () => {
      for (const type of [undefined, "application/json", "text/plain"]) {
        const tokens = await signedIn(server, `p${type?.length ?? 0}@example.com`);
        const headers = { authorization: `Bearer ${tokens.access_token}`, "content-length": "0" };
        if (type) headers["content-type"] = type;
        const res = await rawRequest(`${base}/api/auth/sign-out`, { headers });
        expect(res.status).toBe(204);
      }
    });
  });
});

describe("admin API", () => {
  it.each([
    ["a foreign Host", { headers: { host: "evil.example:3000" } }, 403],
    ["a foreign Origin", { headers: { origin: "http://evil.example" } }, 403],
    ["a null Origin", { headers: { origin: "null" } }, 403],
    ["a remote peer", { remoteAddress: "192.168.1.20" }, 403],
    ["a loopback Origin", { headers: { origin: "http://localhost:5173" } }, 200],
    ["an https loopback Origin", { headers: { origin: "https://127.0.0.1:8443" } }, 200],
    ["an IPv6 loopback peer", { remoteAddress: "::1", headers: { host: "[::1]:3000" } }, 200],
    ["the Host 127.0.0.1:3000", { headers: { host: "127.0.0.1:3000" } }, 200],
    ["the Host localhost", { headers: { host: "localhost" } }, 200],
    [
      "a rebinding Host that starts like loopback",
      { headers: { host: "127.0.0.1.evil.example" } },
      403,
    ],
    ["a Host with a user part", { headers: { host: "127.0.0.1:3000@evil.example" } }, 403],
    ["a Host of another loopback address", { headers: { host: "127.0.0.2:3000" } }, 403],
    ["a Host with a port that is not a number", { headers: { host: "localhost:x" } }, 403],
    ["a file Origin", { headers: { origin: "file://" } }, 403],
    ["a non-web loopback Origin", { headers: { origin: "ftp://localhost" } }, 403],
    ["an Origin with a path", { headers: { origin: "http://localhost/evil" } }, 403],
    [
      "a loopback-looking foreign Origin",
      { headers: { origin: "http://localhost.evil.example" } },
      403,
    ],
  ])("answers a request with %s with %s", async (_name, extra, status) => {
    const res = await server.app.inject({ method: "GET", url: "/__admin/accounts", ...extra });
    expect(res.statusCode).toBe(status);
  });

  // The router decodes the path: the guard must follow the route it matched, not the raw URL.
  it.each([
    ["GET", "/%5F%5Fadmin/requests"],
    ["GET", "/%5f%5Fadmin/accounts"],
    ["GET", "/__%61dmin/requests"],
    ["POST", "/%5F%5Fadmin/reset"],
    ["POST", "/%5F_admin/steam/approve"],
  ])("refuses %s %s from a foreign site", async (method, url) => {
    await signedIn(server, "ann@example.com");
    const res = await server.app.inject({
      method,
      url,
      headers: { host: "evil.example:3000", origin: "http://evil.example" },
    });
    expect(res.statusCode).toBe(403);
    expect(res.payload).not.toContain("ann@example.com");
    expect((await server.get("/__admin/accounts")).body.accounts).toHaveLength(1);
  });

  it("keeps itself out of the request log", async () => {
    await server.get("/__admin/accounts");
    await server.get("/api/steam/login?desktop=1");
    const { requests } = (await server.get("/__admin/requests")).body;
    expect(requests.map((r) => r.url)).toEqual(["/api/steam/login?desktop=1"]);
    await server.app.inject({ method: "DELETE", url: "/__admin/requests" });
    expect((await server.get("/__admin/requests")).body.requests).toEqual([]);
  });

  it("logs headers and JSON bodies, without passwords, and prints no secrets", async () => {
    const tokens = await signedIn(server, "ann@example.com", "pa55word-secret");
    await server.post(
      "/api/auth/refresh",
      { refresh_token: tokens.refresh_token },
      { "x-probe": "1" },
    );
    const { requests } = (await server.get("/__admin/requests")).body;
    expect(requests.map((r) => r.path)).toEqual(["/api/auth/sign-up", "/api/auth/refresh"]);
    expect(requests[0].body).toEqual({ email: "ann@example.com", password: "<redacted>" });
    expect(requests[1]).toMatchObject({
      headers: { "x-probe": "1", "content-type": "application/json" },
      body: { refresh_token: tokens.refresh_token },
      status: 200,
    });
    const printed = server.lines.join("\n");
    expect(printed).toContain("POST /api/auth/refresh 200");
    for (const secret of ["pa55word-secret", tokens.access_token, tokens.refresh_token]) {
      expect(printed).not.toContain(secret);
    }
  });

  it("resets everything to how it started", async () => {
    await signedIn(server);
    await server.upload([replayPart("r")]);
    await server.post("/api/auth/steam/device/start", {
      code_challenge: "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
    });
    await addFault({ status: 500, path: "/nowhere" });
    await server.post("/__admin/config", { access_token_ttl_seconds: 7 });

    expect((await server.post("/__admin/reset")).body).toEqual({ reset: true });
    for (const [url, key] of [
      ["/__admin/accounts", "accounts"],
      ["/__admin/replays", "replays"],
      ["/__admin/steam/logins", "logins"],
      ["/__admin/faults", "faults"],
      ["/__admin/requests", "requests"],
    ]) {
      expect((await server.get(url)).body[key]).toEqual([]);
    }
    const { config } = (await server.get("/__admin/config")).body;
    expect(config).toMatchObject({ access_token_ttl_seconds: 3600, confirm_emails: true });
    // The same content is new again.
    expect(await uploadStatus("r")).toBe(200);
  });

  it("allows loopback pages to call the API from a browser", async () => {
    const preflight = (origin) =>
      server.app.inject({
        method: "OPTIONS",
        url: "/api/auth/sign-in",
        headers: { origin, "access-control-request-method": "POST" },
      });
    const local = await preflight("http://localhost:5173");
    expect(local.statusCode).toBe(204);
    expect(local.headers["access-control-allow-origin"]).toBe("http://localhost:5173");
    expect(local.headers["access-control-allow-headers"]).toContain("authorization");
    const foreign = await preflight("https://evil.example");
    expect(foreign.headers["access-control-allow-origin"]).toBeUndefined();
  });
});
