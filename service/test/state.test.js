import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { buildServer } from "../src/app.js";
import { replayPart, startServer } from "./helpers.js";

let dir;
let file;
beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), "orvane-state-"));
  file = join(dir, "state.json");
});
afterEach(() => {
  rmSync(dir, { recursive: true, force: true });
});

describe("state file", () => {
  it("keeps accounts, sessions and replays across a restart", async () => {
    const first = await startServer({ env: { STATE_FILE: file } });
    await first.post("/api/auth/sign-up", { email: "ann@example.com", password: "secret1" });
    await first.post("/api/auth/sign-up", { email: "bob@example.com", password: "secret2" });
    await first.post("/__admin/confirm", { email: "ann@example.com" });
    const tokens = (
      await first.post("/api/auth/sign-in", { email: "ann@example.com", password: "secret1" })
    ).body;
    const imported = await first.upload([replayPart("MATCH:7\nA")], {
      authorization: `Bearer ${tokens.access_token}`,
    });
    await first.app.close();

    const text = readFileSync(file, "utf8");
    expect(text).not.toContain("secret1");
    expect(text).not.toContain(tokens.access_token);
    expect(statSync(file).mode & 0o777).toBe(0o600);

    const second = await startServer({ stateFile: file });
    try {
      const accounts = (await second.get("/__admin/accounts")).body.accounts;
      expect(accounts.map((a) => [a.email, a.confirmed])).toEqual([
        ["ann@example.com", true],
        ["bob@example.com", false],
      ]);
      // Bob's emailed link still works after the restart.
      const link = new URL(accounts[1].confirmation_url);
      expect((await second.get(link.pathname + link.search)).status).toBe(200);

      expect(
        (await second.post("/api/auth/sign-in", { email: "ann@example.com", password: "secret1" }))
          .status,
      ).toBe(200);
      const again = await second.upload([replayPart("other")], {
        authorization: `Bearer ${tokens.access_token}`,
      });
      expect(again.status).toBe(200);
      expect(
        (await second.post("/api/auth/refresh", { refresh_token: tokens.refresh_token })).status,
      ).toBe(200);

      expect((await second.upload([replayPart("MATCH:7\nA")])).status).toBe(409);
      const merged = await second.upload([replayPart("MATCH:7\nB")]);
      expect(merged.body).toEqual({ status: "merged", match_guid: imported.body.match_guid });
      const replays = (await second.get("/__admin/replays")).body.replays;
      expect(replays[0]).toMatchObject({ email: "ann@example.com", status: "imported" });
    } finally {
      await second.app.close();
    }
  });

  it("writes an empty state on reset", async () => {
    const server = await startServer({ stateFile: file });
    await server.post("/api/auth/sign-up", { email: "ann@example.com", password: "secret1" });
    await server.post("/__admin/reset");
    await server.app.close();
    const restarted = await startServer({ stateFile: file });
    expect((await restarted.get("/__admin/accounts")).body.accounts).toEqual([]);
    await restarted.app.close();
  });

  it.each([
    ["not JSON", "{oops"],
    ["of another format", '{"version":99}'],
  ])("refuses to start from a file that is %s, and leaves it alone", (_name, content) => {
    writeFileSync(file, content);
    expect(() => buildServer({ env: {}, stateFile: file, log: () => {} })).toThrow(/state file/);
    expect(readFileSync(file, "utf8")).toBe(content);
  });
});

describe("configuration", () => {
  it.each([
    ["ACCESS_TOKEN_TTL_SECONDS", "soon"],
    ["CONFIRM_EMAILS", "maybe"],
    ["STEAM_LOGIN_TTL_SECONDS", "0"],
    ["FAULTS", "[{"],
  ])("refuses %s=%s", (name, value) => {
    expect(() => buildServer({ env: { [name]: value }, log: () => {} })).toThrow(name);
  });

  it("lets options override the environment", async () => {
    const server = await startServer({
      env: { ACCESS_TOKEN_TTL_SECONDS: "100" },
      accessTokenTtlSeconds: 200,
    });
    expect((await server.get("/__admin/config")).body.config.access_token_ttl_seconds).toBe(200);
    await server.app.close();
  });
});
