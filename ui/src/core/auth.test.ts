import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import {
  makeCodeChallenge,
  makeCodeVerifier,
  signInWithEmail,
  signInWithSteam,
  signOut,
  signUpWithEmail,
  waitOrAbort,
  type AuthResult,
} from "./auth";
import { setBridge } from "./host";
import {
  initSessionStore,
  loadSession,
  onSessionChange,
  saveSession,
  SESSION_KEY,
  type Session,
} from "./session";
import { FakeBridge } from "./testing/fake-bridge";
import { FakeService, type Reply } from "./testing/fake-service";
import { MemoryStorage } from "./testing/memory-storage";

const START = "/api/auth/steam/device/start";
const POLL = "/api/auth/steam/device/poll";
const NOW = Date.UTC(2025, 0, 15, 12, 0, 0);

const tokenAnswer = {
  access_token: "acc",
  refresh_token: "ref",
  expires_at: NOW / 1000 + 3600,
  email: "p@example.test",
};
const signedIn: Session = {
  accessToken: "acc",
  refreshToken: "ref",
  expiresAt: NOW / 1000 + 3600,
  email: "p@example.test",
};

let bridge: FakeBridge;
let service: FakeService;
let storage: MemoryStorage;
const unsubscribe: (() => void)[] = [];

function listen() {
  const seen: (Session | null)[] = [];
  unsubscribe.push(onSessionChange((session) => seen.push(session)));
  return seen;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(NOW);
  storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
  bridge = new FakeBridge();
  service = new FakeService();
  bridge.http = service.handle;
  setBridge(bridge);
});

afterEach(() => {
  unsubscribe.splice(0).forEach((stop) => stop());
  setBridge(null);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("email sign-in and sign-up", () => {
  test.each<[string, Reply, AuthResult, boolean]>([
    ["a token answer", { status: 200, body: tokenAnswer }, { ok: true, session: signedIn }, true],
    [
      "needs confirmation",
      { status: 200, body: { needs_confirmation: true, ...tokenAnswer } },
      { ok: true, session: null, needsConfirmation: true },
      false,
    ],
    [
      "400 with an error",
      { status: 400, body: { error: "Wrong password." } },
      { ok: false, error: "Wrong password." },
      false,
    ],
    ["400 without a body", { status: 400 }, { ok: false, error: "Request failed." }, false],
    [
      "500 with error null",
      { status: 500, body: { error: null } },
      { ok: false, error: "Request failed." },
      false,
    ],
    [
      "200 without tokens",
      { status: 200, body: { email: "p@example.test" } },
      { ok: false, error: "Invalid response from server." },
      false,
    ],
    [
      "200 with only an error",
      { status: 200, body: { error: "Odd." } },
      { ok: false, error: "Odd." },
      false,
    ],
  ])("sign-in answered with %s", async (_, reply, expected, stores) => {
    service.on("/api/auth/sign-in", reply);
    const seen = listen();
    await expect(signInWithEmail(" p@example.test ", " secret ")).resolves.toEqual(expected);
    expect(loadSession()).toEqual(stores ? signedIn : null);
    expect(seen).toEqual(stores ? [signedIn] : []);
  });

  test("sends the texts untrimmed as JSON; sign-up uses its own path", async () => {
    service.on("/api/auth/sign-up", { status: 200, body: { needs_confirmation: 1 } });
    await expect(signUpWithEmail(" new@example.test", "pw ")).resolves.toMatchObject({
      needsConfirmation: true,
    });
    const [request] = service.to("/api/auth/sign-up");
    expect(request.method).toBe("POST");
    expect(request.json).toEqual({ email: " new@example.test", password: "pw " });
    expect(request.headers["content-type"]).toBe("application/json");
  });

  test("a session the keyring refuses to keep still signs the player in for this run", async () => {
    bridge.keyringState = "open";
    await initSessionStore(bridge);
    bridge.keyringState = "locked";
    service.on("/api/auth/sign-in", { status: 200, body: tokenAnswer });
    const seen = listen();
    const result = await signInWithEmail("p@example.test", "secret");
    expect(result).toEqual({ ok: true, session: expect.objectContaining({ accessToken: "acc" }) });
    expect(loadSession()).toEqual(result.session);
    expect(seen).toEqual([result.session]);
    await initSessionStore(null);
  });

  test("local storage that refuses the session is a failed sign-in with the reason", async () => {
    await initSessionStore(null);
    vi.spyOn(storage, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    service.on("/api/auth/sign-in", { status: 200, body: tokenAnswer });
    await expect(signInWithEmail("p@example.test", "secret")).resolves.toEqual({
      ok: false,
      error: "Signed in, but the session could not be kept: QuotaExceededError",
    });
  });

  test("a request that cannot be completed rejects", async () => {
    service.on("/api/auth/sign-in", { reject: "tls handshake failed" });
    await expect(signInWithEmail("a", "b")).rejects.toBe("tls handshake failed");
  });
});

describe("proof key", () => {
  test("RFC 7636 Appendix B verifier gives its challenge", async () => {
    await expect(makeCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")).resolves.toBe(
      "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
    );
  });

  test.each([
    [[0xff], "_".repeat(42) + "8"],
    [[0xfb, 0xef, 0xbe], "-".repeat(42) + "8"],
  ])("32 bytes repeating %j give a 43-character base64url verifier", (pattern, expected) => {
    vi.spyOn(crypto, "getRandomValues").mockImplementation((array) => {
      const bytes = array as Uint8Array;
      bytes.forEach((_, i) => (bytes[i] = pattern[i % pattern.length]));
      return array;
    });
    expect(makeCodeVerifier(32)).toBe(expected);
  });

  test("random verifiers are 43 base64url characters and differ", () => {
    const a = makeCodeVerifier(32);
    expect(a).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(makeCodeVerifier(32)).not.toBe(a);
  });
});

describe("waitOrAbort", () => {
  test("fails at once on a fired signal", async () => {
    await expect(waitOrAbort(1000, AbortSignal.abort())).rejects.toBeDefined();
  });

  test("succeeds after the time, or fails as soon as the signal fires", async () => {
    const done = vi.fn();
    const controller = new AbortController();
    void waitOrAbort(1000, new AbortController().signal).then(done);
    const cut = waitOrAbort(1000, controller.signal);
    await vi.advanceTimersByTimeAsync(999);
    expect(done).not.toHaveBeenCalled();
    controller.abort();
    await expect(cut).rejects.toBeDefined();
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toHaveBeenCalled();
  });
});

describe("Steam sign-in", () => {
  const start = { status: 200, body: { login_id: "L1", user_code: "ABCD-1234" } };

  /** Starts the flow and waits (on real time) until the digest is done and the first poll is out. */
  async function begin(signal = new AbortController().signal, onUserCode?: (code: string) => void) {
    const result = signInWithSteam(signal, onUserCode);
    // setImmediate is not faked here, and unlike vi.waitFor it does not move the fake clock.
    for (let turn = 0; service.to(POLL).length === 0; turn++) {
      if (turn > 10_000) throw new Error("the first poll never came");
      await new Promise((resolve) => setImmediate(resolve));
    }
    // Wrapped, so that awaiting begin() does not wait for the whole flow.
    return { result };
  }

  test("binds the polls to the verifier whose challenge was sent, then signs in", async () => {
    const codes: string[] = [];
    service
      .on(START, start)
      .on(POLL, [
        { status: 202 },
        { status: 200, body: { pending: true } },
        { status: 200, body: tokenAnswer },
      ]);
    const seen = listen();
    const { result } = await begin(undefined, (code) => {
      codes.push(code);
      expect(bridge.opened).toEqual([]);
    });

    await vi.advanceTimersByTimeAsync(1499);
    expect(service.to(POLL)).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(service.to(POLL)).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1500);
    await expect(result).resolves.toEqual({ ok: true, session: signedIn });

    expect(codes).toEqual(["ABCD-1234"]);
    expect(bridge.opened).toEqual(["https://stats.orvane.gg/api/steam/login?desktop=1"]);
    const [startRequest] = service.to(START);
    const verifier = (service.to(POLL)[0].json as { code_verifier: string }).code_verifier;
    expect(verifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(startRequest.json).toEqual({
      code_challenge: createHash("sha256").update(verifier).digest("base64url"),
    });
    expect(service.to(POLL).map((r) => r.json)).toEqual(
      Array(3).fill({ login_id: "L1", code_verifier: verifier }),
    );
    expect(seen).toEqual([signedIn]);
  });

  test("waits 2 000 ms after a 429", async () => {
    service.on(START, start).on(POLL, [{ status: 429 }, { status: 200, body: tokenAnswer }]);
    const { result } = await begin();
    await vi.advanceTimersByTimeAsync(1999);
    expect(service.to(POLL)).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await expect(result).resolves.toMatchObject({ ok: true });
  });

  test.each<[string, Reply]>([
    ["refused", { status: 500, body: { error: "Steam is down." } }],
    ["without user_code", { status: 200, body: { login_id: "L1" } }],
    ["with an empty login_id", { status: 200, body: { login_id: "", user_code: "C" } }],
    [
      "without user_code but with an error",
      { status: 200, body: { login_id: "L1", error: "Try later." } },
    ],
  ])("a start answer %s ends the flow before any page or poll", async (_, reply) => {
    service.on(START, reply);
    const error = (reply.body as { error?: string }).error ?? "Could not start Steam login.";
    await expect(signInWithSteam(new AbortController().signal)).resolves.toEqual({
      ok: false,
      error,
    });
    expect(bridge.opened).toEqual([]);
    expect(service.to(POLL)).toEqual([]);
  });

  test.each<[string, Reply, string]>([
    ["400 with an error", { status: 400, body: { error: "Login expired." } }, "Login expired."],
    ["410 without a body", { status: 410 }, "Steam sign-in failed."],
    [
      "200 without tokens (its error unused)",
      { status: 200, body: { error: "ignored" } },
      "Invalid response from server.",
    ],
  ])("a poll answered %s fails", async (_, reply, error) => {
    service.on(START, start).on(POLL, reply);
    await expect((await begin()).result).resolves.toEqual({ ok: false, error });
    expect(loadSession()).toBeNull();
  });

  test("cancelling before the first poll sends no poll", async () => {
    const controller = new AbortController();
    service.on(START, start).on(POLL, { status: 202 });
    const result = await signInWithSteam(controller.signal, () => controller.abort());
    expect(result).toEqual({ ok: false, error: "cancelled" });
    expect(service.to(POLL)).toEqual([]);
  });

  test("cancelling during a wait ends the flow at once", async () => {
    const controller = new AbortController();
    service.on(START, start).on(POLL, { status: 202 });
    const { result } = await begin(controller.signal);
    await vi.advanceTimersByTimeAsync(500);
    controller.abort();
    await expect(result).resolves.toEqual({ ok: false, error: "cancelled" });
    expect(service.to(POLL)).toHaveLength(1);
  });

  test.each<[string, Reply, AuthResult]>([
    [
      "the tokens signs in all the same",
      { status: 200, body: tokenAnswer },
      { ok: true, session: signedIn },
    ],
    ["a pending answer ends cancelled", { status: 202 }, { ok: false, error: "cancelled" }],
  ])("a signal fired while a poll is out: %s", async (_, reply, expected) => {
    const controller = new AbortController();
    service.on(START, start).on(POLL, () => {
      controller.abort();
      return reply;
    });
    await expect((await begin(controller.signal)).result).resolves.toEqual(expected);
  });

  test.each<[string, number, unknown]>([
    ["expires_in 10", 30, 10],
    ["no expires_in", 600, undefined],
    ["expires_in null", 600, null],
    ["expires_in 90", 90, 90],
  ])("%s gives a deadline %i s after the start answer", async (_, seconds, expiresIn) => {
    service
      .on(START, { status: 200, body: { ...start.body, expires_in: expiresIn } })
      .on(POLL, { status: 202 });
    const done = vi.fn();
    const { result } = await begin();
    void result.then(done);

    // The last poll is the one sent before the deadline; the deadline is checked before each.
    const polls = Math.ceil((seconds * 1000) / 1500);
    await vi.advanceTimersByTimeAsync((polls - 1) * 1500);
    expect(service.to(POLL)).toHaveLength(polls);
    expect(done).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1500);
    await expect(result).resolves.toEqual({
      ok: false,
      error: "Steam sign-in timed out. Try again.",
    });
    expect(service.to(POLL)).toHaveLength(polls);
  });

  test("a request that cannot be completed rejects", async () => {
    service.on(START, start).on(POLL, { reject: "connection reset" });
    await expect(signInWithSteam(new AbortController().signal)).rejects.toBe("connection reset");
  });
});

describe("signOut", () => {
  test("without a session sends nothing and still tells the listeners", async () => {
    const seen = listen();
    await signOut();
    expect(service.requests).toEqual([]);
    expect(seen).toEqual([null]);
  });

  test("sends the stored token as it is, then clears the session once the request ended", async () => {
    saveSession({ ...signedIn, expiresAt: 1 });
    let storedDuringRequest: string | null = null;
    service.on("/api/auth/sign-out", () => {
      storedDuringRequest = storage.getItem(SESSION_KEY);
      return { status: 500 };
    });
    const seen = listen();
    await signOut();

    const [request] = service.to("/api/auth/sign-out");
    expect(request.method).toBe("POST");
    expect(request.headers["authorization"]).toBe("Bearer acc");
    expect(request.bytes).toBeUndefined();
    expect(storedDuringRequest).not.toBeNull();
    expect(storage.getItem(SESSION_KEY)).toBeNull();
    expect(seen).toEqual([null]);
  });

  test("while the service is unreachable still clears the session", async () => {
    saveSession(signedIn);
    service.on("/api/auth/sign-out", { reject: "could not resolve host" });
    await expect(signOut()).resolves.toBeUndefined();
    expect(loadSession()).toBeNull();
  });
});
