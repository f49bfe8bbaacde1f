import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { setBridge } from "./host";
import {
  getAccessToken,
  loadSession,
  onSessionChange,
  saveSession,
  sessionFromServer,
  SESSION_KEY,
  type Session,
} from "./session";
import { FakeBridge } from "./testing/fake-bridge";
import { FakeService, type Reply } from "./testing/fake-service";
import { MemoryStorage } from "./testing/memory-storage";

const NOW = Date.UTC(2025, 0, 15, 12, 0, 0);
const REFRESH = "/api/auth/refresh";

let storage: MemoryStorage;
let service: FakeService;
const unsubscribe: (() => void)[] = [];

function listen() {
  const seen: (Session | null)[] = [];
  unsubscribe.push(onSessionChange((session) => seen.push(session)));
  return seen;
}

function session(secondsLeft: number, email = "p@example.test"): Session {
  return {
    accessToken: "old-access",
    refreshToken: "old-refresh",
    expiresAt: NOW / 1000 + secondsLeft,
    email,
  };
}

const tokenAnswer = {
  access_token: "new-access",
  refresh_token: "new-refresh",
  expires_at: NOW / 1000 + 3600,
  email: "p@example.test",
};

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
  storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
  const bridge = new FakeBridge();
  service = new FakeService();
  bridge.http = service.handle;
  setBridge(bridge);
});

afterEach(() => {
  unsubscribe.splice(0).forEach((stop) => stop());
  setBridge(null);
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("loadSession", () => {
  test.each<[string, string | null]>([
    ["nothing stored", null],
    ["an empty text", ""],
    ["text that is not JSON", "{oops"],
    ["JSON null", "null"],
    ["expiresAt as a text", JSON.stringify({ ...session(100), expiresAt: "1736942400" })],
    ["email missing", JSON.stringify({ accessToken: "a", refreshToken: "r", expiresAt: 1 })],
  ])("answers none for %s and leaves the item alone", (_, stored) => {
    if (stored !== null) storage.setItem(SESSION_KEY, stored);
    expect(loadSession()).toBeNull();
    expect(storage.getItem(SESSION_KEY)).toBe(stored);
  });

  test("answers the stored object unchanged, empty texts and extra members included", () => {
    const stored = { accessToken: "", refreshToken: "", expiresAt: 0, email: "", extra: [1] };
    storage.setItem(SESSION_KEY, JSON.stringify(stored));
    expect(loadSession()).toEqual(stored);
  });
});

describe("saveSession and listeners", () => {
  test("stores, then tells every listener in subscription order", () => {
    const order: string[] = [];
    unsubscribe.push(onSessionChange(() => order.push("first")));
    unsubscribe.push(
      onSessionChange(() => order.push(`second:${storage.getItem(SESSION_KEY) !== null}`)),
    );
    saveSession(session(100));
    expect(order).toEqual(["first", "second:true"]);
    expect(loadSession()).toEqual(session(100));
  });

  test("removing when nothing is stored still tells the listeners", () => {
    const seen = listen();
    saveSession(null);
    expect(seen).toEqual([null]);
    expect(storage.length).toBe(0);
  });

  test("a removed listener is no longer told; removing twice and adding twice are harmless", () => {
    const listener = vi.fn();
    const stop = onSessionChange(listener);
    onSessionChange(listener);
    saveSession(null);
    expect(listener).toHaveBeenCalledTimes(1);
    stop();
    stop();
    saveSession(null);
    expect(listener).toHaveBeenCalledTimes(1);
  });

  test("a refused write reaches the caller and tells nobody", () => {
    const seen = listen();
    storage.refuseWrites = true;
    expect(() => saveSession(session(100))).toThrow();
    expect(seen).toEqual([]);
  });
});

describe("sessionFromServer", () => {
  test("keeps the member order of the stored record", () => {
    expect(
      JSON.stringify(
        sessionFromServer({ email: "e", expires_at: 0, refresh_token: "r", access_token: "a" }),
      ),
    ).toBe('{"accessToken":"a","refreshToken":"r","expiresAt":0,"email":"e"}');
  });

  test.each([
    ["access_token missing", { ...tokenAnswer, access_token: undefined }],
    ["refresh_token empty", { ...tokenAnswer, refresh_token: "" }],
    ["email missing", { ...tokenAnswer, email: undefined }],
    ["expires_at as a text", { ...tokenAnswer, expires_at: "3600" }],
    ["no body", null],
  ])("answers none with %s", (_, answer) => {
    expect(sessionFromServer(answer)).toBeNull();
  });
});

describe("getAccessToken", () => {
  test("answers none without a request when nobody is signed in or the item is malformed", async () => {
    await expect(getAccessToken()).resolves.toBeNull();
    storage.setItem(SESSION_KEY, JSON.stringify({ ...session(3600), expiresAt: "soon" }));
    await expect(getAccessToken()).resolves.toBeNull();
    expect(service.requests).toEqual([]);
  });

  test("uses a token with 61 seconds left without a request", async () => {
    saveSession(session(61));
    await expect(getAccessToken()).resolves.toBe("old-access");
    expect(service.requests).toEqual([]);
  });

  test.each([60, 0, -500])("refreshes a token with %i seconds left", async (secondsLeft) => {
    saveSession(session(secondsLeft));
    const seen = listen();
    service.on(REFRESH, { status: 200, body: tokenAnswer });

    await expect(getAccessToken()).resolves.toBe("new-access");
    const [request] = service.to(REFRESH);
    expect(request.method).toBe("POST");
    expect(request.json).toEqual({ refresh_token: "old-refresh" });
    expect(request.headers["content-type"]).toBe("application/json");
    expect(request.headers["authorization"]).toBeUndefined();
    expect(loadSession()?.accessToken).toBe("new-access");
    expect(seen).toEqual([expect.objectContaining({ accessToken: "new-access" })]);
  });

  test.each<[string, Reply]>([
    ["refused with 401", { status: 401, body: { error: "invalid refresh token" } }],
    ["answered 200 without email", { status: 200, body: { ...tokenAnswer, email: undefined } }],
    ["answered 200 without a body", { status: 200 }],
  ])("signs out when the refresh is %s", async (_, reply) => {
    saveSession(session(10));
    const seen = listen();
    service.on(REFRESH, reply);

    await expect(getAccessToken()).resolves.toBeNull();
    expect(storage.getItem(SESSION_KEY)).toBeNull();
    expect(seen).toEqual([null]);
  });

  test("a refresh that cannot be sent rejects and keeps the session for the next try", async () => {
    saveSession(session(10));
    const seen = listen();
    service.on(REFRESH, [{ reject: "network unreachable" }, { status: 200, body: tokenAnswer }]);

    await expect(getAccessToken()).rejects.toBe("network unreachable");
    expect(loadSession()).toEqual(session(10));
    expect(seen).toEqual([]);
    await expect(getAccessToken()).resolves.toBe("new-access");
  });
});
