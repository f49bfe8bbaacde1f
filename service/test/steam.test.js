import { createHash, randomBytes } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { START, startServer } from "./helpers.js";

// RFC 7636, appendix B: the verifier is the base64url of the 32 octets listed there.
const RFC_VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const RFC_CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

let server;
beforeEach(async () => {
  server = await startServer();
});
afterEach(async () => {
  await server.app.close();
});

async function start(challenge = RFC_CHALLENGE) {
  const res = await server.post("/api/auth/steam/device/start", { code_challenge: challenge });
  expect(res.status).toBe(200);
  return res.body;
}

/** Polls after moving the clock past the poll interval. */
async function poll(loginId, verifier = RFC_VERIFIER, step = 1000) {
  server.clock.t += step;
  return server.post("/api/auth/steam/device/poll", { login_id: loginId, code_verifier: verifier });
}

describe("Steam device sign-in", () => {
  it("starts a login with a short user code and the configured lifetime", async () => {
    const login = await start();
    expect(login).toEqual({
      login_id: expect.any(String),
      user_code: expect.stringMatching(/^[A-Z2-9]{4}-[A-Z2-9]{4}$/),
      expires_in: 600,
    });
    const other = await startServer({ env: { STEAM_LOGIN_TTL_SECONDS: "45" } });
    try {
      const res = await other.post("/api/auth/steam/device/start", {
        code_challenge: RFC_CHALLENGE,
      });
      expect(res.body.expires_in).toBe(45);
    } finally {
      await other.app.close();
    }
  });

  it.each([
    ["no body", undefined],
    ["no challenge", {}],
    ["a challenge of 42 characters", { code_challenge: RFC_CHALLENGE.slice(1) }],
    ["a challenge with padding", { code_challenge: `${RFC_CHALLENGE.slice(1)}=` }],
    [
      "a challenge with standard base64 characters",
      { code_challenge: `${RFC_CHALLENGE.slice(1)}+` },
    ],
  ])("refuses a start with %s", async (_name, body) => {
    const res = await server.post("/api/auth/steam/device/start", body);
    expect(res.status).toBe(400);
    expect(res.body.error).toEqual(expect.any(String));
  });

  it("runs the RFC 7636 pair from pending to the token answer, once", async () => {
    const login = await start();
    expect(await poll(login.login_id)).toMatchObject({ status: 202, body: { pending: true } });

    const approved = await server.post("/__admin/steam/approve", {
      user_code: login.user_code.toLowerCase().replace("-", " "),
      steam_id: "76561198012345678",
      display_name: "Zed",
    });
    expect(approved.body).toMatchObject({
      login_id: login.login_id,
      email: "steam-76561198012345678@steam.orvane.local",
    });

    const done = await poll(login.login_id);
    expect(done.status).toBe(200);
    expect(done.body).toEqual({
      access_token: expect.any(String),
      refresh_token: expect.any(String),
      expires_at: START / 1000 + 2 + 3600,
      email: "steam-76561198012345678@steam.orvane.local",
    });

    const again = await poll(login.login_id);
    expect(again.status).toBe(410);
    expect(again.body.error).toEqual(expect.any(String));

    // The session is a real one.
    const refreshed = await server.post("/api/auth/refresh", {
      refresh_token: done.body.refresh_token,
    });
    expect(refreshed.status).toBe(200);
    const [account] = (await server.get("/__admin/accounts")).body.accounts;
    expect(account).toMatchObject({
      steam_id: "76561198012345678",
      display_name: "Zed",
      has_password: false,
    });
  });

  it("works with a verifier made as the client makes it", async () => {
    const verifier = randomBytes(32).toString("base64url");
    const challenge = createHash("sha256").update(verifier).digest("base64url");
    const login = await start(challenge);
    await server.post("/__admin/steam/approve", { user_code: login.user_code });
    const done = await poll(login.login_id, verifier);
    expect(done.status).toBe(200);
    expect(done.body.email).toBe("steam-76561198000000001@steam.orvane.local");
  });

  it("links every Steam sign-in to the configured account", async () => {
    await server.post("/__admin/config", { steam_email: "Me@Example.com" });
    const login = await start();
    await server.post("/__admin/steam/approve", { user_code: login.user_code });
    expect((await poll(login.login_id)).body.email).toBe("me@example.com");
  });

  it("answers 429 to polls less than a second apart, without counting them", async () => {
    const login = await start();
    expect((await poll(login.login_id, RFC_VERIFIER, 0)).status).toBe(202);
    const tooFast = await poll(login.login_id, RFC_VERIFIER, 999);
    expect(tooFast).toMatchObject({ status: 429, body: { error: "slow down" } });
    // 999 + 1 ms after the last counted poll.
    expect((await poll(login.login_id, RFC_VERIFIER, 1)).status).toBe(202);
  });

  it.each([
    ["another valid verifier", "x".repeat(43)],
    ["the challenge itself", RFC_CHALLENGE],
    ["a verifier that is too short", RFC_VERIFIER.slice(1)],
    ["a verifier with a character outside the alphabet", `${RFC_VERIFIER.slice(1)}/`],
  ])("refuses %s, before and after approval", async (_name, verifier) => {
    const login = await start();
    const before = await poll(login.login_id, verifier);
    expect(before).toMatchObject({ status: 400, body: { error: "Invalid code verifier." } });
    await server.post("/__admin/steam/approve", { user_code: login.user_code });
    const after = await poll(login.login_id, verifier);
    expect(after).toMatchObject({ status: 400, body: { error: "Invalid code verifier." } });
    // The right verifier still gets the session.
    expect((await poll(login.login_id)).status).toBe(200);
  });

  it("expires a login after its lifetime, approved or not", async () => {
    const login = await start();
    server.clock.t += 599_000;
    expect((await poll(login.login_id, RFC_VERIFIER, 0)).status).toBe(202);
    const late = await poll(login.login_id, RFC_VERIFIER, 1000);
    expect(late).toMatchObject({ status: 410, body: { error: "Steam login expired." } });
    const approve = await server.post("/__admin/steam/approve", { user_code: login.user_code });
    expect(approve.status).toBe(410);
  });

  it.each([
    ["an unknown login id", { login_id: "nope", code_verifier: RFC_VERIFIER }, 404],
    ["no login id", { code_verifier: RFC_VERIFIER }, 400],
    ["no verifier", { login_id: "nope" }, 400],
  ])("refuses a poll with %s", async (_name, body, status) => {
    const res = await server.post("/api/auth/steam/device/poll", body);
    expect(res.status).toBe(status);
    expect(res.body.error).toEqual(expect.any(String));
  });

  it.each([
    ["an unknown code", { user_code: "ZZZZ-ZZZZ" }, 404],
    ["an empty code", { user_code: "" }, 400],
    ["a Steam id that is not a number", { steam_id: "abc" }, 400],
  ])("refuses an approval with %s", async (_name, body, status) => {
    const login = await start();
    const res = await server.post("/__admin/steam/approve", {
      user_code: login.user_code,
      ...body,
    });
    expect(res.status).toBe(status);
    expect((await poll(login.login_id)).status).toBe(202);
  });

  it("lets a person approve through the login page", async () => {
    const login = await start();
    const page = await server.get("/api/steam/login?desktop=1");
    expect(page.status).toBe(200);
    expect(page.headers["content-type"]).toMatch(/^text\/html/);
    expect(page.headers["x-frame-options"]).toBe("DENY");
    expect(page.body).toMatch(/<form method="post" action="\/api\/steam\/login">/);
    for (const field of ["user_code", "steam_id", "display_name"])
      expect(page.body).toContain(`name="${field}"`);

    const form = (fields) =>
      server.app.inject({
        method: "POST",
        url: "/api/steam/login",
        headers: { "content-type": "application/x-www-form-urlencoded" },
        payload: new URLSearchParams(fields).toString(),
      });
    const wrong = await form({
      user_code: "ZZZZ-ZZZZ",
      steam_id: "42",
      display_name: "<b>Zed</b>",
    });
    expect(wrong.statusCode).toBe(404);
    expect(wrong.payload).toContain("not valid");
    expect(wrong.payload).toContain("&lt;b&gt;Zed&lt;/b&gt;");
    expect(wrong.payload).not.toContain("<b>Zed</b>");

    const ok = await form({ user_code: login.user_code, steam_id: "42", display_name: "Zed" });
    expect(ok.statusCode).toBe(200);
    expect(ok.payload).toContain("steam-42@steam.orvane.local");
    expect((await poll(login.login_id)).body.email).toBe("steam-42@steam.orvane.local");
  });

  it("lists logins for tests that need the user code", async () => {
    const login = await start();
    const { body } = await server.get("/__admin/steam/logins");
    expect(body.logins).toEqual([
      expect.objectContaining({
        login_id: login.login_id,
        user_code: login.user_code,
        state: "pending",
      }),
    ]);
  });
});
