import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { setBridge } from "./host";
import {
  getAccessToken,
  initSessionStore,
  loadSession,
  NOT_REMOVED,
  NOT_SAVED,
  onSessionChange,
  onSessionNotice,
  saveSession,
  sessionFromServer,
  SESSION_KEY,
  STALE_KEY,
  type Session,
} from "./session";
import { FakeBridge } from "./testing/fake-bridge";
import { FakeService, type Reply } from "./testing/fake-service";
import { MemoryStorage } from "./testing/memory-storage";

const NOW = Date.UTC(2025, 0, 15, 12, 0, 0);
const REFRESH = "/api/auth/refresh";

let storage: MemoryStorage;
let service: FakeService;
let bridge: FakeBridge;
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
  bridge = new FakeBridge();
  service = new FakeService();
  bridge.http = service.handle;
  setBridge(bridge);
});

afterEach(async () => {
  unsubscribe.splice(0).forEach((stop) => stop());
  // Whatever is still queued settles before the store is set up afresh.
  bridge.keyringGate = async () => {};
  // Back to local storage for the next test.
  await initSessionStore(null);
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
    expect(storage.getItem(SESSION_KEY)).toBeNull();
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

  test("a refused write reaches the caller and tells nobody", async () => {
    const seen = listen();
    storage.refuseWrites = true;
    await expect(saveSession(session(100))).rejects.toThrow();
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

/** Holds back every keyring call of the `ops` until the test lets the next one through. */
function holdKeyring(...ops: string[]) {
  const waiting: (() => void)[] = [];
  bridge.keyringGate = (called) =>
    ops.includes(called) ? new Promise<void>((go) => waiting.push(go)) : Promise.resolve();
  return {
    get waiting() {
      return waiting.length;
    },
    release() {
      waiting.shift()?.();
    },
  };
}

const other: Session = {
  accessToken: "other-access",
  refreshToken: "other-refresh",
  expiresAt: NOW / 1000 + 3600,
  email: "other@example.test",
};

async function openKeyring(item: Session | null = null) {
  bridge.keyringState = "open";
  bridge.keyringItem = item && JSON.stringify(item);
  await initSessionStore(bridge);
}

describe("the session in the keyring", () => {
  test("is read once at start and then answered from memory; nothing reaches local storage", async () => {
    await openKeyring(session(3600));
    expect(bridge.count("secretLoad")).toBe(1);
    expect(loadSession()).toEqual(session(3600));
    expect(loadSession()).toEqual(session(3600));
    expect(bridge.count("secretLoad")).toBe(1);

    const seen = listen();
    await saveSession(other);
    expect(JSON.parse(bridge.keyringItem!)).toEqual(other);
    expect(loadSession()).toEqual(other);
    expect(seen).toEqual([other]);
    expect(storage.length).toBe(0);

    // Signing out removes the item.
    await saveSession(null);
    expect(bridge.keyringItem).toBeNull();
    expect(loadSession()).toBeNull();
    expect(seen).toEqual([other, null]);
  });

  test("an item that is not a session counts as signed out", async () => {
    bridge.keyringState = "open";
    bridge.keyringItem = '{"accessToken":1}';
    await initSessionStore(bridge);
    expect(loadSession()).toBeNull();
  });

  test("each save is this run's session at once; the keyring ends with the last", async () => {
    await openKeyring();
    const seen = listen();
    const held = holdKeyring("secretStore", "secretClear");
    const first = saveSession(session(100, "first@example.test"));
    expect(loadSession()?.email).toBe("first@example.test");
    await vi.waitFor(() => expect(held.waiting).toBe(1));

    // Changes made while a write is held: each is told at once, and only one write waits
    // behind the held one, for whatever is this run's session when its turn comes.
    const later = [
      saveSession(session(200, "second@example.test")),
      saveSession(null),
      saveSession(session(300, "third@example.test")),
    ];
    expect(loadSession()?.email).toBe("third@example.test");
    held.release();
    await first;
    await vi.waitFor(() => expect(held.waiting).toBe(1));
    held.release();
    await Promise.all(later);
    expect(seen.map((s) => s?.email ?? null)).toEqual([
      "first@example.test",
      "second@example.test",
      null,
      "third@example.test",
    ]);
    expect(bridge.calls.filter((c) => c.op.startsWith("secret")).map((c) => c.op)).toEqual([
      "secretLoad",
      "secretStore",
      "secretStore",
    ]);
    expect(JSON.parse(bridge.keyringItem!).email).toBe("third@example.test");
    expect(storage.getItem(STALE_KEY)).toBeNull();
  });

  test.each<[string, () => void, string]>([
    ["locked", () => (bridge.keyringState = "locked"), "The keyring is locked."],
    [
      "gone from the bus",
      () => (bridge.keyringState = "unavailable"),
      "The keyring is not available: The name org.freedesktop.secrets was not provided",
    ],
    [
      "failing",
      () => bridge.fail("secretStore", "secret_store: timed out"),
      "secret_store: timed out",
    ],
  ])("a write refused by a %s keyring: the new session serves the run", async (_, refuse) => {
    await openKeyring(session(3600));
    const seen = listen();
    const told = notices();
    refuse();
    await saveSession(other);
    expect(loadSession()).toEqual(other);
    expect(seen).toEqual([other]);
    expect(told).toEqual([NOT_SAVED]);
    expect(JSON.parse(bridge.keyringItem!)).toEqual(session(3600));
    // Never written in the clear instead; the older item is not this run's session.
    expect(storage.getItem(SESSION_KEY)).toBeNull();
    expect(storage.getItem(STALE_KEY)).not.toBeNull();

    // The next pass writes it once the keyring takes it.
    bridge.keyringState = "open";
    bridge.failures.clear();
    await getAccessToken();
    await vi.waitFor(() => expect(JSON.parse(bridge.keyringItem!)).toEqual(other));
    expect(seen).toEqual([other]);
  });
});

describe("moving a session from local storage into the keyring", () => {
  // The new pair that follows a move is left unanswered here: these look at the move alone.
  const movedWithRefreshPending = async (item: Session | null) => {
    service.on(REFRESH, () => new Promise<Reply>(() => {}));
    await openKeyring(item);
    await vi.waitFor(() => expect(storage.getItem(SESSION_KEY)).toBeNull());
  };

  test("moves it and removes the local item; the user stays signed in", async () => {
    storage.setItem(SESSION_KEY, JSON.stringify(session(3600)));
    await movedWithRefreshPending(null);
    expect(loadSession()).toEqual(session(3600));
    expect(JSON.parse(bridge.keyringItem!)).toEqual(session(3600));
  });

  test("a local session replaces an older item already in the keyring", async () => {
    storage.setItem(SESSION_KEY, JSON.stringify(other));
    await movedWithRefreshPending(session(3600));
    expect(loadSession()).toEqual(other);
    expect(JSON.parse(bridge.keyringItem!)).toEqual(other);
  });

  test.each<[string, () => void]>([
    ["locked", () => (bridge.keyringState = "locked")],
    ["failing to store", () => bridge.fail("secretStore", "secret_store: timed out")],
  ])("with a %s keyring the local item stays until a write succeeds", async (_, refuse) => {
    const text = JSON.stringify(session(3600));
    storage.setItem(SESSION_KEY, text);
    bridge.keyringState = "open";
    refuse();
    await initSessionStore(bridge);
    // Still signed in for this run, and nothing lost.
    expect(loadSession()).toEqual(session(3600));
    expect(storage.getItem(SESSION_KEY)).toBe(text);
    expect(bridge.keyringItem).toBeNull();

    bridge.keyringState = "open";
    bridge.failures.clear();
    await saveSession(other);
    expect(JSON.parse(bridge.keyringItem!)).toEqual(other);
    expect(storage.getItem(SESSION_KEY)).toBeNull();
  });

  test("a malformed local item is not moved and does not hide the keyring's session", async () => {
    storage.setItem(SESSION_KEY, "{oops");
    await openKeyring(session(3600));
    expect(loadSession()).toEqual(session(3600));
    expect(JSON.parse(bridge.keyringItem!)).toEqual(session(3600));
  });
});

describe("without a keyring", () => {
  test.each<[string, () => Promise<void>]>([
    ["no Secret Service on the bus", () => initSessionStore(bridge)],
    ["no shell at all", () => initSessionStore(null)],
  ])("with %s the session lives in local storage as before", async (_, init) => {
    storage.setItem(SESSION_KEY, JSON.stringify(session(3600)));
    await init();
    expect(loadSession()).toEqual(session(3600));
    await saveSession(other);
    expect(JSON.parse(storage.getItem(SESSION_KEY)!)).toEqual(other);
    // Written at once, as before: the next read sees it without waiting.
    saveSession(null);
    expect(storage.getItem(SESSION_KEY)).toBeNull();
    expect(bridge.count("secretStore") + bridge.count("secretClear")).toBe(0);
  });

  test("a keyring whose read fails is not mistaken for none: nothing is written in the clear", async () => {
    bridge.keyringState = "open";
    bridge.fail("secretLoad", "secret_load: the keyring did not answer within 120 s");
    await initSessionStore(bridge);
    expect(loadSession()).toBeNull();
    await saveSession(other);
    expect(storage.length).toBe(0);
    expect(JSON.parse(bridge.keyringItem!)).toEqual(other);
  });
});

describe("a refresh overtaken by a sign-out or another sign-in", () => {
  const stores: [string, () => Promise<void>][] = [
    ["local storage", async () => {}],
    ["the keyring", () => openKeyring()],
  ];

  /** Starts a refresh of an expiring session whose answer waits for the test. */
  async function refreshInFlight(reply: Reply) {
    await saveSession(session(10));
    let answer!: () => void;
    const answered = new Promise<void>((go) => (answer = go));
    service.on(REFRESH, async () => {
      await answered;
      return reply;
    });
    const token = getAccessToken();
    await vi.waitFor(() => expect(service.to(REFRESH)).toHaveLength(1));
    return { token, answer };
  }

  test.each(stores)("in %s, a success after sign-out does not sign back in", async (_, open) => {
    await open();
    const refresh = await refreshInFlight({ status: 200, body: tokenAnswer });
    const seen = listen();
    await saveSession(null);
    refresh.answer();

    await expect(refresh.token).resolves.toBeNull();
    expect(loadSession()).toBeNull();
    expect(storage.getItem(SESSION_KEY)).toBeNull();
    expect(bridge.keyringItem).toBeNull();
    expect(seen).toEqual([null]);
  });

  test.each(stores)(
    "in %s, a refusal does not sign out the user who signed in meanwhile",
    async (_, open) => {
      await open();
      const refresh = await refreshInFlight({ status: 401, body: { error: "revoked" } });
      const seen = listen();
      await saveSession(other);
      refresh.answer();

      // The answer is the current user's own token.
      await expect(refresh.token).resolves.toBe("other-access");
      expect(loadSession()).toEqual(other);
      expect(seen).toEqual([other]);
    },
  );

  test("a sign-out still being written when the refresh answers wins", async () => {
    await openKeyring();
    const refresh = await refreshInFlight({ status: 200, body: tokenAnswer });
    const held = holdKeyring("secretClear");
    const signedOut = saveSession(null);
    await vi.waitFor(() => expect(held.waiting).toBe(1));
    refresh.answer();
    await vi.waitFor(() => expect(service.to(REFRESH)).toHaveLength(1));
    held.release();
    await signedOut;

    await expect(refresh.token).resolves.toBeNull();
    expect(loadSession()).toBeNull();
    expect(bridge.keyringItem).toBeNull();
  });

  test("a refresh of the session still stored is applied through the keyring", async () => {
    await openKeyring();
    const refresh = await refreshInFlight({ status: 200, body: tokenAnswer });
    refresh.answer();
    await expect(refresh.token).resolves.toBe("new-access");
    expect(JSON.parse(bridge.keyringItem!).refreshToken).toBe("new-refresh");
  });
});

/** What the activity log would show of the store's notices. */
function notices() {
  const told: string[] = [];
  unsubscribe.push(onSessionNotice((text) => told.push(text)));
  return told;
}

/** The keyring calls made since `from`, with "quiet" for those that may not prompt. */
function keyringCalls(from = 0) {
  return bridge.calls
    .slice(from)
    .filter((call) => call.op.startsWith("secret"))
    .map((call) => (call.args.includes(false) ? `${call.op} quiet` : call.op));
}

describe("a keyring that refuses writes during the run", () => {
  test("refreshed tokens serve the run, are written once it opens, and the player is told once", async () => {
    await openKeyring(session(30));
    const told = notices();
    const seen = listen();
    service.on(REFRESH, { status: 200, body: tokenAnswer });
    bridge.keyringState = "locked";
    const from = bridge.calls.length;

    // Two passes while it is locked: the new pair serves both, the refresh is sent once.
    await expect(getAccessToken()).resolves.toBe("new-access");
    await vi.waitFor(() => expect(told).toEqual([NOT_SAVED]));
    await expect(getAccessToken()).resolves.toBe("new-access");
    expect(service.to(REFRESH)).toHaveLength(1);
    expect(loadSession()?.refreshToken).toBe("new-refresh");
    expect(seen).toEqual([expect.objectContaining({ accessToken: "new-access" })]);
    expect(JSON.parse(bridge.keyringItem!)).toEqual(session(30));
    // A restart now would remove the item whose tokens the service has ended.
    expect(storage.getItem(STALE_KEY)).not.toBeNull();
    expect(storage.getItem(SESSION_KEY)).toBeNull();

    // Two passes once it opens: written by the first, nothing more by the second.
    bridge.keyringState = "open";
    await expect(getAccessToken()).resolves.toBe("new-access");
    await vi.waitFor(() =>
      expect(JSON.parse(bridge.keyringItem!).refreshToken).toBe("new-refresh"),
    );
    await expect(getAccessToken()).resolves.toBe("new-access");
    // Only the first write may ask the player to unlock; the retries never do.
    expect(keyringCalls(from)).toEqual(["secretStore", "secretStore quiet", "secretStore quiet"]);
    expect(bridge.prompts).toBe(1);
    expect(storage.getItem(STALE_KEY)).toBeNull();
    expect(told).toEqual([NOT_SAVED]);
    expect(service.to(REFRESH)).toHaveLength(1);
  });

  test("passes never wait for a write held at an unlock prompt, and never queue a second one", async () => {
    await openKeyring(session(30));
    service.on(REFRESH, { status: 200, body: tokenAnswer });
    const held = holdKeyring("secretStore");
    await expect(getAccessToken()).resolves.toBe("new-access");
    await vi.waitFor(() => expect(held.waiting).toBe(1));
    for (let pass = 0; pass < 3; pass++) await expect(getAccessToken()).resolves.toBe("new-access");
    expect(held.waiting).toBe(1);
    held.release();
    await vi.waitFor(() => expect(JSON.parse(bridge.keyringItem!).accessToken).toBe("new-access"));
    await getAccessToken();
    expect(bridge.count("secretStore")).toBe(1);
  });

  test("a sign-out it refuses signs this run out; the item goes once it opens, or at the next start", async () => {
    await openKeyring(session(3600));
    const told = notices();
    const seen = listen();
    bridge.keyringState = "locked";
    await saveSession(null);
    expect(loadSession()).toBeNull();
    expect(seen).toEqual([null]);
    await expect(getAccessToken()).resolves.toBeNull();
    expect(told).toEqual([NOT_REMOVED]);
    expect(bridge.keyringItem).not.toBeNull();

    // A restart while it is still locked: the item is not read, and stays marked.
    await initSessionStore(bridge);
    expect(loadSession()).toBeNull();
    expect(bridge.count("secretLoad")).toBe(1);
    expect(storage.getItem(STALE_KEY)).not.toBeNull();
    // It opens during that run: the next pass removes the item, quietly.
    bridge.keyringState = "open";
    await expect(getAccessToken()).resolves.toBeNull();
    await vi.waitFor(() => expect(bridge.keyringItem).toBeNull());
    expect(storage.getItem(STALE_KEY)).toBeNull();
    expect(bridge.prompts).toBe(2);
  });

  test("a write that lands after a later change does not vouch for the item", async () => {
    await openKeyring(session(30));
    service.on(REFRESH, { status: 200, body: tokenAnswer });
    const held = holdKeyring("secretStore", "secretClear");
    await getAccessToken();
    await vi.waitFor(() => expect(held.waiting).toBe(1));
    // Signed out while the refreshed pair is being written; the keyring locks between the two.
    const signedOut = saveSession(null);
    held.release();
    await vi.waitFor(() => expect(bridge.count("secretClear")).toBe(1));
    expect(JSON.parse(bridge.keyringItem!).accessToken).toBe("new-access");
    bridge.keyringState = "locked";
    held.release();
    await signedOut;
    expect(storage.getItem(STALE_KEY)).not.toBeNull();
    bridge.keyringGate = async () => {};
    await initSessionStore(bridge);
    expect(loadSession()).toBeNull();
    expect(bridge.count("secretLoad")).toBe(1);
  });

  test("an item whose tokens the service refused is removed at the next start, never read", async () => {
    await openKeyring(session(30));
    bridge.keyringState = "locked";
    service.on(REFRESH, { status: 401, body: { error: "Invalid or expired refresh token." } });
    await expect(getAccessToken()).resolves.toBeNull();
    expect(loadSession()).toBeNull();

    bridge.keyringState = "open";
    const from = bridge.calls.length;
    await initSessionStore(bridge);
    expect(keyringCalls(from)).toEqual(["secretClear"]);
    expect(loadSession()).toBeNull();
    expect(bridge.keyringItem).toBeNull();
    expect(storage.length).toBe(0);
  });

  test("a new session it refuses serves this run and is written once it opens", async () => {
    await openKeyring();
    const told = notices();
    const seen = listen();
    bridge.keyringState = "locked";
    await saveSession(other);
    expect(loadSession()).toEqual(other);
    expect(seen).toEqual([other]);
    expect(told).toEqual([NOT_SAVED]);
    // Nothing in the clear; a restart meanwhile would find no session rather than an old one.
    expect(storage.getItem(SESSION_KEY)).toBeNull();
    expect(storage.getItem(STALE_KEY)).not.toBeNull();

    bridge.keyringState = "open";
    await expect(getAccessToken()).resolves.toBe("other-access");
    await vi.waitFor(() => expect(JSON.parse(bridge.keyringItem!)).toEqual(other));
    expect(storage.getItem(STALE_KEY)).toBeNull();
    expect(bridge.prompts).toBe(1);
  });
});

describe("a sign-out made without the keyring", () => {
  test("wins over the older item at the next start that finds the keyring", async () => {
    // An earlier run kept a session in the keyring; this run has none to reach.
    bridge.keyringItem = JSON.stringify(session(3600));
    bridge.keyringState = "unavailable";
    storage.setItem(SESSION_KEY, JSON.stringify(session(3600)));
    await initSessionStore(bridge);
    await saveSession(null);

    bridge.keyringState = "open";
    await initSessionStore(bridge);
    expect(loadSession()).toBeNull();
    expect(bridge.keyringItem).toBeNull();
    expect(bridge.count("secretLoad")).toBe(1);
    expect(storage.length).toBe(0);
  });

  test("a sign-in after it moves into the keyring in place of the older item", async () => {
    bridge.keyringItem = JSON.stringify(session(3600));
    await initSessionStore(bridge);
    await saveSession(null);
    await saveSession(other);

    bridge.keyringState = "open";
    service.on(REFRESH, () => new Promise<Reply>(() => {}));
    await initSessionStore(bridge);
    await vi.waitFor(() => expect(storage.length).toBe(0));
    expect(loadSession()).toEqual(other);
    expect(JSON.parse(bridge.keyringItem!)).toEqual(other);
  });
});

describe("a start while the keyring waits at an unlock prompt", () => {
  test("saves and token requests wait for its answer; listeners that came meanwhile hear it", async () => {
    bridge.keyringState = "open";
    bridge.keyringItem = JSON.stringify(session(3600));
    const held = holdKeyring("secretLoad");
    const started = initSessionStore(bridge);
    await vi.waitFor(() => expect(held.waiting).toBe(1));
    expect(loadSession()).toBeNull();
    const seen = listen();
    const token = getAccessToken();
    let answered = false;
    void token.then(() => (answered = true));
    await Promise.resolve();
    expect(answered).toBe(false);

    held.release();
    await started;
    await expect(token).resolves.toBe("old-access");
    expect(seen).toEqual([session(3600)]);
    expect(loadSession()).toEqual(session(3600));
  });

  test("an item it could not read is read again, without prompts, once it opens", async () => {
    bridge.keyringState = "locked";
    bridge.keyringItem = JSON.stringify(session(3600));
    await initSessionStore(bridge);
    const seen = listen();
    expect(loadSession()).toBeNull();
    await expect(getAccessToken()).resolves.toBeNull();
    bridge.keyringState = "open";
    await expect(getAccessToken()).resolves.toBe("old-access");
    expect(seen).toEqual([session(3600)]);
    expect(keyringCalls()).toEqual(["secretLoad", "secretLoad quiet", "secretLoad quiet"]);
    expect(bridge.prompts).toBe(1);
    // Read once it is known: no further look.
    await getAccessToken();
    expect(bridge.count("secretLoad")).toBe(3);
  });

  test("a sign-in made before it opens is not replaced by what it held", async () => {
    bridge.keyringState = "locked";
    bridge.keyringItem = JSON.stringify(session(3600));
    await initSessionStore(bridge);
    bridge.keyringState = "open";
    await saveSession(other);
    await expect(getAccessToken()).resolves.toBe("other-access");
    expect(loadSession()).toEqual(other);
  });
});

describe("tokens once kept in the clear", () => {
  test("are replaced right after the move into the keyring", async () => {
    storage.setItem(SESSION_KEY, JSON.stringify(session(3600)));
    service.on(REFRESH, { status: 200, body: tokenAnswer });
    await openKeyring();
    await vi.waitFor(() =>
      expect(JSON.parse(bridge.keyringItem!).refreshToken).toBe("new-refresh"),
    );
    expect(service.to(REFRESH).map((r) => r.json)).toEqual([{ refresh_token: "old-refresh" }]);
    expect(loadSession()?.accessToken).toBe("new-access");
    expect(storage.length).toBe(0);
    // Replaced once: later passes use the new pair.
    await getAccessToken();
    expect(service.to(REFRESH)).toHaveLength(1);
  });

  test("a replacement that cannot be sent is tried again at the next pass", async () => {
    storage.setItem(SESSION_KEY, JSON.stringify(session(3600)));
    service.on(REFRESH, [{ reject: "offline" }, { status: 200, body: tokenAnswer }]);
    await openKeyring();
    await vi.waitFor(() => expect(service.to(REFRESH)).toHaveLength(1));
    await new Promise((settled) => setTimeout(settled, 0));
    expect(loadSession()).toEqual(session(3600));
    await expect(getAccessToken()).resolves.toBe("new-access");
  });

  test("are replaced only once the keyring holds the session", async () => {
    storage.setItem(SESSION_KEY, JSON.stringify(session(3600)));
    service.on(REFRESH, { status: 200, body: tokenAnswer });
    bridge.keyringState = "locked";
    await initSessionStore(bridge);
    await expect(getAccessToken()).resolves.toBe("old-access");
    expect(service.to(REFRESH)).toHaveLength(0);
    expect(JSON.parse(storage.getItem(SESSION_KEY)!)).toEqual(session(3600));

    bridge.keyringState = "open";
    await getAccessToken();
    await vi.waitFor(() => expect(storage.getItem(SESSION_KEY)).toBeNull());
    await expect(getAccessToken()).resolves.toBe("new-access");
    await vi.waitFor(() => expect(JSON.parse(bridge.keyringItem!).accessToken).toBe("new-access"));
  });
});
