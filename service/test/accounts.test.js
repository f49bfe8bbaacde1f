import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { START, startServer } from "./helpers.js";

let server;
beforeEach(async () => {
  server = await startServer();
});
afterEach(async () => {
  await server.app.close();
});

const TOKEN_SHAPE = {
  access_token: expect.any(String),
  refresh_token: expect.any(String),
  expires_at: expect.any(Number),
  email: "ann@example.com",
};

describe("email sign-up and sign-in", () => {
  it("asks for confirmation, then signs in once the emailed link is opened", async () => {
    const up = await server.post("/api/auth/sign-up", {
      email: "Ann@Example.com",
      password: "secret1",
    });
    expect(up).toMatchObject({ status: 200, body: { needs_confirmation: true } });

    const early = await server.post("/api/auth/sign-in", {
      email: "ann@example.com",
      password: "secret1",
    });
    expect(early).toMatchObject({ status: 200, body: { needs_confirmation: true } });

    const { body } = await server.get("/__admin/accounts");
    const [account] = body.accounts;
    expect(account).toMatchObject({ email: "ann@example.com", confirmed: false });
    expect(account.confirmation_url).toContain(`/auth/confirm?token=${account.confirmation_token}`);

    const page = await server.get(`/auth/confirm?token=${account.confirmation_token}`);
    expect(page.status).toBe(200);
    expect(page.headers["content-type"]).toMatch(/^text\/html/);
    expect(page.body).toContain("ann@example.com");
    // The link works once.
    expect((await server.get(`/auth/confirm?token=${account.confirmation_token}`)).status).toBe(
      400,
    );

    const signIn = await server.post("/api/auth/sign-in", {
      email: "ANN@example.com",
      password: "secret1",
    });
    expect(signIn).toMatchObject({ status: 200, body: TOKEN_SHAPE });
    expect(signIn.body.expires_at).toBe(START / 1000 + 3600);
    expect(signIn.body.access_token).not.toBe(signIn.body.refresh_token);
  });

  it("confirms through the admin API", async () => {
    await server.post("/api/auth/sign-up", { email: "ann@example.com", password: "secret1" });
    expect(await server.post("/__admin/confirm", { email: "ANN@example.com" })).toMatchObject({
      status: 200,
      body: { email: "ann@example.com", confirmed: true },
    });
    expect((await server.post("/__admin/confirm", { email: "nobody@example.com" })).status).toBe(
      404,
    );
    const signIn = await server.post("/api/auth/sign-in", {
      email: "ann@example.com",
      password: "secret1",
    });
    expect(signIn.body).toMatchObject(TOKEN_SHAPE);
  });

  it("gives tokens at sign-up when confirmation is off", async () => {
    const other = await startServer({
      env: { CONFIRM_EMAILS: "0", ACCESS_TOKEN_TTL_SECONDS: "90" },
    });
    try {
      const up = await other.post("/api/auth/sign-up", {
        email: "ann@example.com",
        password: "secret1",
      });
      expect(up).toMatchObject({ status: 200, body: TOKEN_SHAPE });
      expect(up.body.expires_at).toBe(START / 1000 + 90);
    } finally {
      await other.app.close();
    }
  });

  it("refuses a taken email and a wrong password", async () => {
    await server.post("/api/auth/sign-up", { email: "ann@example.com", password: "secret1" });
    await server.post("/__admin/confirm", { email: "ann@example.com" });
    const again = await server.post("/api/auth/sign-up", {
      email: "ANN@example.com",
      password: "other12",
    });
    expect(again).toEqual({
      status: 409,
      body: { error: "An account with this email already exists." },
      headers: expect.anything(),
    });
    for (const [email, password] of [
      ["ann@example.com", "secret2"],
      ["bob@example.com", "secret1"],
    ]) {
      const res = await server.post("/api/auth/sign-in", { email, password });
      expect(res.status).toBe(401);
      expect(res.body).toEqual({ error: "Invalid email or password." });
    }
  });

  it.each([
    ["no body", undefined],
    ["no email", { password: "secret1" }],
    ["email not a text", { email: 5, password: "secret1" }],
    ["email without domain", { email: "ann@", password: "secret1" }],
    ["email with blanks", { email: " ann@example.com", password: "secret1" }],
    ["no password", { email: "ann@example.com" }],
    ["password of 5 characters", { email: "ann@example.com", password: "12345" }],
    ["a JSON array", ["ann@example.com", "secret1"]],
  ])("answers 400 with an error for sign-up with %s", async (_name, body) => {
    const res = await server.post("/api/auth/sign-up", body);
    expect(res.status).toBe(400);
    expect(res.body.error).toEqual(expect.any(String));
    expect((await server.get("/__admin/accounts")).body.accounts).toEqual([]);
  });

  it("answers 400 for malformed JSON", async () => {
    const res = await server.app.inject({
      method: "POST",
      url: "/api/auth/sign-in",
      headers: { "content-type": "application/json" },
      payload: '{"email":',
    });
    expect(res.statusCode).toBe(400);
    expect(res.json()).toEqual({ error: "Malformed JSON body." });
  });
});

describe("tokens", () => {
  async function session() {
    await server.post("/api/auth/sign-up", { email: "ann@example.com", password: "secret1" });
    await server.post("/__admin/confirm", { email: "ann@example.com" });
    return (
      await server.post("/api/auth/sign-in", { email: "ann@example.com", password: "secret1" })
    ).body;
  }

  it("rotates the refresh token: the new pair works, the old pair does not", async () => {
    const first = await session();
    server.clock.t += 10_000;
    const second = await server.post("/api/auth/refresh", { refresh_token: first.refresh_token });
    expect(second).toMatchObject({ status: 200, body: TOKEN_SHAPE });
    expect(second.body.refresh_token).not.toBe(first.refresh_token);
    expect(second.body.access_token).not.toBe(first.access_token);
    expect(second.body.expires_at).toBe(START / 1000 + 10 + 3600);

    const reused = await server.post("/api/auth/refresh", { refresh_token: first.refresh_token });
    expect(reused.status).toBe(401);
    expect(reused.body.error).toEqual(expect.any(String));

    const third = await server.post("/api/auth/refresh", {
      refresh_token: second.body.refresh_token,
    });
    expect(third.status).toBe(200);
  });

  it.each([
    ["unknown token", { refresh_token: "nope" }, 401],
    ["no token", {}, 400],
    ["token not a text", { refresh_token: 12 }, 400],
  ])("refuses a refresh with %s", async (_name, body, status) => {
    await session();
    const res = await server.post("/api/auth/refresh", body);
    expect(res.status).toBe(status);
    expect(res.body.error).toEqual(expect.any(String));
  });

  it("uses the access token lifetime set through the admin API", async () => {
    const set = await server.post("/__admin/config", { access_token_ttl_seconds: 5 });
    expect(set.body.config.access_token_ttl_seconds).toBe(5);
    const tokens = await session();
    expect(tokens.expires_at).toBe(START / 1000 + 5);
    expect((await server.post("/__admin/config", { access_token_ttl_seconds: -1 })).status).toBe(
      400,
    );
    expect((await server.post("/__admin/config", { no_such_setting: 1 })).status).toBe(400);
  });

  it("signs out with an empty POST, with or without a content type, and ends the session", async () => {
    await session();
    for (const headers of [{ "content-length": "0" }, { "content-type": "application/json" }, {}]) {
      const signIn = await server.post("/api/auth/sign-in", {
        email: "ann@example.com",
        password: "secret1",
      });
      const tokens = signIn.body;
      const res = await server.app.inject({
        method: "POST",
        url: "/api/auth/sign-out",
        headers: { authorization: `Bearer ${tokens.access_token}`, ...headers },
      });
      expect(res.statusCode).toBe(204);
      expect(
        (await server.post("/api/auth/refresh", { refresh_token: tokens.refresh_token })).status,
      ).toBe(401);
    }
  });

  it("signs out with an expired access token, and refuses unknown ones", async () => {
    const tokens = await session();
    server.clock.t += 3601_000;
    const out = await server.post("/api/auth/sign-out", undefined, {
      authorization: `Bearer ${tokens.access_token}`,
    });
    expect(out.status).toBe(204);
    expect(
      (await server.post("/api/auth/refresh", { refresh_token: tokens.refresh_token })).status,
    ).toBe(401);
    expect(
      (await server.post("/api/auth/sign-out", undefined, { authorization: "Bearer nope" })).status,
    ).toBe(401);
    expect((await server.post("/api/auth/sign-out")).status).toBe(401);
  });

  it("expires access tokens and revokes sessions on request", async () => {
    const tokens = await session();
    expect(
      (await server.post("/__admin/tokens/expire", { email: "ann@example.com" })).body,
    ).toEqual({ sessions: 1 });
    const refreshed = await server.post("/api/auth/refresh", {
      refresh_token: tokens.refresh_token,
    });
    expect(refreshed.status).toBe(200);
    expect((await server.post("/__admin/sessions/revoke", {})).body).toEqual({ sessions: 1 });
    expect(
      (await server.post("/api/auth/refresh", { refresh_token: refreshed.body.refresh_token }))
        .status,
    ).toBe(401);
  });

  it("keeps no password or token in the clear", async () => {
    const tokens = await session();
    const dump = JSON.stringify(server.app.orvane.accounts.toJSON());
    expect(dump).not.toContain("secret1");
    expect(dump).not.toContain(tokens.access_token);
    expect(dump).not.toContain(tokens.refresh_token);
    const log = JSON.stringify((await server.get("/__admin/requests")).body);
    expect(log).not.toContain("secret1");
    expect(server.lines.join("\n")).not.toContain(tokens.access_token);
  });
});

describe("pages", () => {
  it("serves the reset password page and its answer", async () => {
    const page = await server.get("/auth/reset-password");
    expect(page.status).toBe(200);
    expect(page.headers["content-type"]).toMatch(/^text\/html/);
    expect(page.body).toContain('action="/auth/reset-password"');
    const sent = await server.app.inject({
      method: "POST",
      url: "/auth/reset-password",
      headers: { "content-type": "application/x-www-form-urlencoded" },
      payload: "email=ann%40example.com",
    });
    expect(sent.statusCode).toBe(200);
    expect(sent.payload).toContain("reset link");
  });

  it("answers unknown paths with a JSON 404", async () => {
    expect(await server.get("/api/nothing")).toMatchObject({
      status: 404,
      body: { error: "Not found." },
    });
  });
});
