import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, render, screen, waitFor } from "@testing-library/preact";
import { render as preactRender } from "preact";
import userEvent from "@testing-library/user-event";
import { AppFrame, SESSION_WAIT_MS } from "./AppFrame";
import { deferred, settle } from "./test-helpers";

interface Session {
  accessToken: string;
  refreshToken: string;
  expiresAt: number;
  email: string;
}

const fake = vi.hoisted(() => ({
  stored: null as Session | null,
  // Settles when the test lets the store finish reading; at once unless a test holds it.
  storeRead: null as Promise<void> | null,
  listeners: [] as ((session: Session | null) => void)[],
  unsubscribe: vi.fn(),
  hosted: false,
  watchers: [] as { watching: boolean; calls: string[] }[],
}));

vi.mock("../core/session", () => ({
  initSessionStore: vi.fn(() => fake.storeRead ?? Promise.resolve()),
  loadSession: vi.fn(() => fake.stored),
  onSessionChange: vi.fn((listener: (session: Session | null) => void) => {
    fake.listeners.push(listener);
    return fake.unsubscribe;
  }),
  getAccessToken: vi.fn(async () => null),
  onSessionNotice: vi.fn(() => () => {}),
}));
vi.mock("../core/service", () => ({
  isHosted: () => fake.hosted,
  openSitePage: vi.fn(async () => {}),
}));
vi.mock("../core/auth", () => ({
  signInWithEmail: vi.fn(() => new Promise(() => {})),
  signUpWithEmail: vi.fn(() => new Promise(() => {})),
  signInWithSteam: vi.fn(() => new Promise(() => {})),
  signOut: vi.fn(async () => {}),
}));
vi.mock("../core/watcher", () => ({
  locateReplayFolder: vi.fn(async () => "/games/zor/Demos"),
  ReplayWatcher: class {
    watching = false;
    calls: string[] = [];
    constructor() {
      fake.watchers.push(this);
    }
    setFolder() {}
    setIncludeExisting() {}
    startWatching() {
      this.calls.push("startWatching");
      this.watching = true;
    }
    stopWatching() {
      this.calls.push("stopWatching");
      this.watching = false;
    }
    async runOnce() {}
  },
}));

const session = (email: string): Session => ({
  accessToken: "a",
  refreshToken: "r",
  expiresAt: 4102444800,
  email,
});

function emit(next: Session | null) {
  return settle(() => fake.listeners.forEach((listener) => listener(next)));
}

beforeEach(() => {
  fake.stored = null;
  fake.storeRead = null;
  fake.listeners = [];
  fake.unsubscribe.mockClear();
  fake.hosted = false;
  fake.watchers = [];
});

afterEach(cleanup);

const heading = () => document.querySelector(".pane-auth h1")!.textContent;
const lockNote = () => document.querySelector(".pane-folder .lock-note");

describe("AppFrame", () => {
  test("shows the loading card until the session has been read, then the split frame", async () => {
    const read = deferred<void>();
    fake.storeRead = read.promise;
    fake.stored = session("kept@example.com");
    const root = document.createElement("div");
    document.body.append(root);
    preactRender(<AppFrame />, root);
    // Drawn before set-up has run, and kept while the store (the keyring) has not answered.
    await settle();
    const card = root.querySelector("main.app-shell > section.card > p.lede");
    expect(card?.textContent).toBe("Loading…");
    expect(root.querySelector("main")!.className).toBe("app-shell");
    expect(fake.listeners).toHaveLength(0);

    await settle(() => read.resolve());
    // The first split frame already knows who is signed in.
    expect(root.querySelector(".pane-auth h1")!.textContent).toBe("Signed in");

    await waitFor(() => expect(root.querySelector("main")!.className).toBe("app-shell split"));
    const panes = [...root.querySelector("main")!.children].map((pane) => pane.className);
    expect(panes).toEqual(["pane pane-auth", "pane pane-folder"]);
    expect(root.querySelector(".card")).toBeNull();
    await act(() => preactRender(null, root));
    root.remove();
  });

  test("a keyring that keeps the session waiting: the screen after a few seconds, the session once read", async () => {
    vi.useFakeTimers();
    try {
      const read = deferred<void>();
      fake.storeRead = read.promise;
      render(<AppFrame />);
      await act(async () => void (await vi.advanceTimersByTimeAsync(SESSION_WAIT_MS - 1)));
      expect(document.querySelector(".card p.lede")?.textContent).toBe("Loading…");
      await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
      expect(heading()).toBe("Sign in");
      expect(fake.listeners).toHaveLength(1);

      // The store tells what it read to those who listen by then.
      fake.stored = session("late@example.com");
      await act(async () => {
        read.resolve();
        fake.listeners.forEach((listener) => listener(fake.stored));
        await vi.advanceTimersByTimeAsync(0);
      });
      expect(heading()).toBe("Signed in");
      expect(fake.listeners).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  test("a stored session gives the signed-in view and no lock note in the first frame", async () => {
    fake.stored = session("stored@example.com");
    render(<AppFrame />);
    await settle();
    expect(heading()).toBe("Signed in");
    expect(document.querySelector(".pane-auth .lede")!.textContent).toBe("stored@example.com");
    expect(lockNote()).toBeNull();
  });

  test("a stored session with an empty email counts as signed out", async () => {
    fake.stored = session("");
    render(<AppFrame />);
    await settle();
    expect(heading()).toBe("Sign in");
    expect(lockNote()).not.toBeNull();
  });

  test("both panes follow session changes together", async () => {
    render(<AppFrame />);
    await settle();
    expect(heading()).toBe("Sign in");
    expect(lockNote()).not.toBeNull();

    await emit(session("first@example.com"));
    expect(heading()).toBe("Signed in");
    expect(lockNote()).toBeNull();

    // A refresh that fails clears the session: same as signing out.
    await emit(null);
    expect(heading()).toBe("Sign in");
    expect(lockNote()).not.toBeNull();
  });

  test("the signed-in view shows the stored address, not the typed one", async () => {
    const user = userEvent.setup();
    render(<AppFrame />);
    await settle();
    await user.type(screen.getByLabelText("Email"), "typed@example.com");
    await emit(session("Stored@Example.com"));
    expect(document.querySelector(".pane-auth .lede")!.textContent).toBe("Stored@Example.com");
  });

  test("after signing out the form has its earlier mode and texts", async () => {
    const user = userEvent.setup();
    render(<AppFrame />);
    await settle();
    await user.click(screen.getByRole("button", { name: "Need an account? Sign up" }));
    await user.type(screen.getByLabelText("Email"), "ada@example.com");
    await user.type(screen.getByLabelText("Password"), "secret99");

    await emit(session("ada@example.com"));
    await emit(null);
    expect(heading()).toBe("Create your account");
    expect((screen.getByLabelText("Email") as HTMLInputElement).value).toBe("ada@example.com");
    expect((screen.getByLabelText("Password") as HTMLInputElement).value).toBe("secret99");
  });

  test("signing out keeps a running auto upload going with the same watcher", async () => {
    fake.hosted = true;
    fake.stored = session("ada@example.com");
    const user = userEvent.setup();
    render(<AppFrame />);
    await settle();
    await user.click(screen.getByRole("button", { name: "Start auto upload" }));
    await emit(null);
    expect(fake.watchers).toHaveLength(1);
    expect(fake.watchers[0].calls).toEqual(["startWatching"]);
    expect(screen.getByRole("button", { name: "Stop auto upload" })).toBeTruthy();
    expect(lockNote()).not.toBeNull();
  });

  test("reads once, subscribes once, and stops listening when taken down", async () => {
    const { unmount } = render(<AppFrame />);
    await settle();
    await emit(session("a@example.com"));
    await emit(null);
    expect(fake.listeners).toHaveLength(1);
    expect(fake.unsubscribe).not.toHaveBeenCalled();
    await settle(() => unmount());
    expect(fake.unsubscribe).toHaveBeenCalledTimes(1);
  });

  test("taken down while the store is still reading: it never subscribes", async () => {
    const read = deferred<void>();
    fake.storeRead = read.promise;
    const { unmount } = render(<AppFrame />);
    await settle(() => unmount());
    await settle(() => read.resolve());
    expect(fake.listeners).toHaveLength(0);
  });
});
