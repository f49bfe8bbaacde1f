import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { cleanup, render, screen } from "@testing-library/preact";
import userEvent from "@testing-library/user-event";
import { ReplayFolderPane } from "./ReplayFolderPane";
import { deferred, settle, type Deferred } from "./test-helpers";

interface Entry {
  at: number;
  level: "info" | "ok" | "warn" | "error";
  text: string;
}

const fake = vi.hoisted(() => {
  // Records what the pane asks of the watcher, in order.
  class FakeWatcher {
    static made: FakeWatcher[] = [];
    calls: string[] = [];
    on = false;
    runOnce = vi.fn(() => {
      this.calls.push("runOnce");
      return Promise.resolve();
    });
    constructor(
      readonly getToken: () => Promise<string | null>,
      readonly emit: (entry: Entry) => void,
    ) {
      FakeWatcher.made.push(this);
    }
    get watching() {
      return this.on;
    }
    setFolder(path: string) {
      this.calls.push(`setFolder ${path}`);
    }
    setIncludeExisting(flag: boolean) {
      this.calls.push(`setIncludeExisting ${flag}`);
    }
    startWatching() {
      this.calls.push("startWatching");
      this.on = true;
    }
    stopWatching() {
      this.calls.push("stopWatching");
      this.on = false;
    }
    log(level: Entry["level"], text: string) {
      this.emit({ at: Date.now(), level, text });
    }
  }
  return {
    FakeWatcher,
    hosted: true,
    locateReplayFolder: vi.fn(),
    getAccessToken: vi.fn(),
    noticeListeners: [] as ((text: string) => void)[],
  };
});

vi.mock("../core/watcher", () => ({
  ReplayWatcher: fake.FakeWatcher,
  locateReplayFolder: fake.locateReplayFolder,
}));
vi.mock("../core/service", () => ({ isHosted: () => fake.hosted }));
vi.mock("../core/session", () => ({
  getAccessToken: fake.getAccessToken,
  onSessionNotice: (listener: (text: string) => void) => {
    fake.noticeListeners.push(listener);
    return () => fake.noticeListeners.splice(fake.noticeListeners.indexOf(listener), 1);
  },
}));

const FOLDER = "/home/ada/.local/share/Steam/steamapps/compatdata/3300770/pfx/Demos";
const HINT = "%LOCALAPPDATA%\\Zor\\Saved\\Demos";
const SEARCHING = `Looking for Zor's replay folder (${HINT} on Windows, Proton prefix on Linux).`;
const NOT_FOUND =
  "Could not find Zor's replay folder. On Linux the game runs under Proton; install Zor through Steam (app 3300770) and restart this app.";

let search: Deferred<string | null>;

beforeEach(() => {
  vi.clearAllMocks();
  fake.FakeWatcher.made = [];
  fake.noticeListeners = [];
  fake.hosted = true;
  search = deferred<string | null>();
  fake.locateReplayFolder.mockImplementation(() => search.promise);
});

afterEach(cleanup);

function setup(signedIn = false) {
  const user = userEvent.setup();
  const view = render(<ReplayFolderPane signedIn={signedIn} />);
  return { user, ...view };
}

/** Renders the pane with the folder already found. */
async function setupFound(signedIn = false) {
  const view = setup(signedIn);
  await settle(() => search.resolve(FOLDER));
  const watcher = fake.FakeWatcher.made[0];
  watcher.calls = [];
  return { ...view, watcher };
}

const lede = () => document.querySelector(".lede")!;
const folderField = () => screen.getByLabelText("Folder to watch") as HTMLInputElement;
const box = () =>
  screen.getByLabelText("Also send replays that were already on disk") as HTMLInputElement;
const toggleButton = () => document.querySelector<HTMLButtonElement>(".actions button")!;
const logRows = () => [...document.querySelectorAll("ul.log > li")];

describe("folder search", () => {
  test("outside the shell nothing is made and the pane stays inert", () => {
    fake.hosted = false;
    setup();
    expect(fake.FakeWatcher.made).toHaveLength(0);
    expect(fake.locateReplayFolder).not.toHaveBeenCalled();
    expect(lede().textContent).toBe(SEARCHING);
    expect(folderField().value).toBe("");
    expect(folderField().placeholder).toBe(HINT);
    expect(folderField().readOnly).toBe(true);
    expect(box().disabled).toBe(true);
    expect(toggleButton().disabled).toBe(true);
    expect(logRows().map((row) => [row.className, row.textContent])).toEqual([
      ["log-empty", "No activity yet."],
    ]);
  });

  test("inside the shell one watcher is made and the search runs without holding up the pane", () => {
    const { rerender } = setup();
    expect(fake.FakeWatcher.made).toHaveLength(1);
    expect(fake.locateReplayFolder).toHaveBeenCalledTimes(1);
    // The search has not answered, yet the pane is drawn.
    expect(lede().textContent).toBe(SEARCHING);
    rerender(<ReplayFolderPane signedIn={true} />);
    rerender(<ReplayFolderPane signedIn={false} />);
    expect(fake.FakeWatcher.made).toHaveLength(1);
    expect(fake.locateReplayFolder).toHaveBeenCalledTimes(1);
  });

  test("the token supplier hands back getAccessToken's answer unchanged", async () => {
    setup();
    const watcher = fake.FakeWatcher.made[0];
    fake.getAccessToken.mockResolvedValueOnce("token-1").mockResolvedValueOnce(null);
    await expect(watcher.getToken()).resolves.toBe("token-1");
    await expect(watcher.getToken()).resolves.toBeNull();
    expect(fake.getAccessToken).toHaveBeenCalledTimes(2);
  });

  test.each<[string, string | null, string, boolean]>([
    [
      "a path",
      FOLDER,
      `Zor writes finished matches to ${FOLDER}. This app watches that folder only.`,
      true,
    ],
    ["no folder", null, NOT_FOUND, false],
    ["an empty path", "", NOT_FOUND, false],
  ])("a search that answers %s", async (_what, answer, text, usable) => {
    setup();
    expect(box().disabled).toBe(true);
    expect(toggleButton().disabled).toBe(true);
    await settle(() => search.resolve(answer));
    expect(lede().textContent).toBe(text);
    expect(folderField().value).toBe(answer ?? "");
    expect(box().disabled).toBe(!usable);
    expect(toggleButton().disabled).toBe(!usable);
    expect(fake.FakeWatcher.made[0].calls).toEqual(usable ? [`setFolder ${FOLDER}`] : []);
    if (usable) {
      const code = lede().querySelector("code")!;
      expect(code.textContent).toBe(FOLDER);
      // A line may break after each separator of the path, nowhere else.
      expect(code.querySelectorAll("wbr")).toHaveLength(FOLDER.split("/").length - 1);
    }
  });

  test("a search that fails leaves the pane searching, with the controls off", async () => {
    setup();
    await settle(() => search.reject("zor_demos_folder failed"));
    expect(lede().textContent).toBe(SEARCHING);
    expect(box().disabled).toBe(true);
    expect(toggleButton().disabled).toBe(true);
  });

  test("taking the pane down stops the watcher; a later search answer changes nothing", async () => {
    const { unmount } = setup();
    const watcher = fake.FakeWatcher.made[0];
    await settle(() => unmount());
    expect(watcher.calls).toEqual(["stopWatching"]);
    await settle(() => search.resolve(FOLDER));
    expect(watcher.calls).toEqual(["stopWatching"]);
  });
});

describe("lock note", () => {
  test.each([
    [false, true],
    [true, false],
  ])("signedIn %s: note shown %s", (signedIn, shown) => {
    setup(signedIn);
    const note = document.querySelector("section.pane.pane-folder > .lock-note");
    expect(note !== null).toBe(shown);
    if (note) {
      expect(note.textContent).toBe(
        "Not signed in. Uploads still work and count as Others on the leaderboard.",
      );
      expect(note.parentElement!.firstElementChild).toBe(note);
    }
  });
});

describe("start and stop", () => {
  test("starting brings the log into view; stopping leaves the scroll alone", async () => {
    const { user } = await setupFound();
    const scrolled: Element[] = [];
    const original = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    try {
      await user.click(toggleButton());
      expect(scrolled).toEqual([document.querySelector("ul.log")]);
      await user.click(toggleButton());
      expect(scrolled).toHaveLength(1);
    } finally {
      Element.prototype.scrollIntoView = original;
    }
  });

  test("the button starts with folder and choice, then stops", async () => {
    const { user, watcher } = await setupFound();
    expect(toggleButton().className).toBe("cta secondary");
    expect(toggleButton().textContent).toBe("Start auto upload");

    await user.click(toggleButton());
    expect(watcher.calls).toEqual([
      `setFolder ${FOLDER}`,
      "setIncludeExisting false",
      "startWatching",
    ]);
    expect(toggleButton().className).toBe("cta auto-on");
    expect(toggleButton().textContent).toBe("Stop auto upload");

    watcher.calls = [];
    await user.click(toggleButton());
    expect(watcher.calls).toEqual(["stopWatching"]);
    expect(toggleButton().className).toBe("cta secondary");
    expect(toggleButton().textContent).toBe("Start auto upload");
  });

  test("signing in or out while running leaves auto upload on", async () => {
    const { user, watcher, rerender } = await setupFound(false);
    await user.click(toggleButton());
    rerender(<ReplayFolderPane signedIn={true} />);
    rerender(<ReplayFolderPane signedIn={false} />);
    expect(watcher.calls).not.toContain("stopWatching");
    expect(watcher.watching).toBe(true);
    expect(toggleButton().textContent).toBe("Stop auto upload");
    expect(document.querySelector(".lock-note")).not.toBeNull();
  });

  test("taking the pane down while running stops the watcher", async () => {
    const { user, watcher, unmount } = await setupFound();
    await user.click(toggleButton());
    await settle(() => unmount());
    expect(watcher.watching).toBe(false);
    expect(watcher.calls.at(-1)).toBe("stopWatching");
  });
});

describe("the send-existing box", () => {
  test.each<[string, boolean, boolean, string[]]>([
    ["ticking while running", true, true, ["setIncludeExisting true", "runOnce"]],
    ["unticking while running", true, false, ["setIncludeExisting false"]],
    ["ticking while off", false, true, ["setIncludeExisting true"]],
    ["unticking while off", false, false, ["setIncludeExisting false"]],
  ])("%s", async (_what, running, tick, expected) => {
    const { user, watcher } = await setupFound();
    if (!tick) await user.click(box()); // tick first so there is something to untick
    if (running) await user.click(toggleButton());
    watcher.calls = [];
    await user.click(box());
    expect(box().checked).toBe(tick);
    expect(watcher.calls).toEqual(expected);
  });

  test("a choice made while off is handed over again at the next start", async () => {
    const { user, watcher } = await setupFound();
    await user.click(box());
    watcher.calls = [];
    await user.click(toggleButton());
    expect(watcher.calls).toEqual([
      `setFolder ${FOLDER}`,
      "setIncludeExisting true",
      "startWatching",
    ]);
  });

  test("clicking the text toggles the box", async () => {
    const { user } = await setupFound();
    await user.click(screen.getByText("Also send replays that were already on disk"));
    expect(box().checked).toBe(true);
  });
});

describe("activity log", () => {
  const base = new Date(2025, 4, 17, 9, 5, 7).getTime();
  const entry = (n: number, level: Entry["level"] = "info"): Entry => ({
    at: base + n * 1000,
    level,
    text: `entry ${n}`,
  });

  test("shows entries newest first, each led by its time of day and coloured by level", async () => {
    setup();
    const watcher = fake.FakeWatcher.made[0];
    const levels: Entry["level"][] = ["info", "ok", "warn", "error"];
    for (const [n, level] of levels.entries()) await settle(() => watcher.emit(entry(n, level)));

    const rows = logRows();
    expect(rows.map((row) => row.className)).toEqual([
      "log-error",
      "log-warn",
      "log-ok",
      "log-info",
    ]);
    rows.forEach((row, i) => {
      const e = entry(3 - i);
      const stamp = row.firstChild as HTMLElement;
      expect(stamp.className).toBe("log-time");
      expect(stamp.textContent).toBe(new Date(e.at).toLocaleTimeString());
      expect(row.textContent).toBe(stamp.textContent! + e.text);
    });
    expect(document.querySelector(".log-empty")).toBeNull();
  });

  test("what the session store has to tell is a warning line of the log, until the pane goes", async () => {
    const { unmount } = setup();
    expect(fake.noticeListeners).toHaveLength(1);
    await settle(() => fake.noticeListeners[0]("The keyring said no."));
    const row = logRows()[0];
    expect(row.className).toBe("log-warn");
    expect(row.querySelector(".log-text")!.textContent).toBe("The keyring said no.");
    await settle(() => unmount());
    expect(fake.noticeListeners).toHaveLength(0);
  });

  test("the stamp is a time of day with seconds and no date", async () => {
    setup();
    await settle(() => fake.FakeWatcher.made[0].emit(entry(0)));
    const stamp = document.querySelector(".log-time")!.textContent!;
    expect(stamp).toMatch(/0?9\D05\D07/);
    expect(stamp).not.toMatch(/2025|17/);
  });

  test("entries arriving in one burst are all kept", async () => {
    setup();
    const watcher = fake.FakeWatcher.made[0];
    await settle(() => {
      for (let n = 0; n < 5; n++) watcher.emit(entry(n));
    });
    expect(logRows().map((row) => row.lastChild!.textContent)).toEqual([
      "entry 4",
      "entry 3",
      "entry 2",
      "entry 1",
      "entry 0",
    ]);
  });

  test("holds at most 100 entries; the 101st drops the oldest", async () => {
    setup();
    const watcher = fake.FakeWatcher.made[0];
    await settle(() => {
      for (let n = 0; n < 100; n++) watcher.emit(entry(n));
    });
    expect(logRows()).toHaveLength(100);
    expect(logRows().at(-1)!.lastChild!.textContent).toBe("entry 0");

    await settle(() => watcher.emit(entry(100)));
    const rows = logRows();
    expect(rows).toHaveLength(100);
    expect(rows[0].lastChild!.textContent).toBe("entry 100");
    expect(rows.at(-1)!.lastChild!.textContent).toBe("entry 1");
  });

  test("the text sits in its own box beside the time, and breaks after path separators", async () => {
    setup();
    const text = "Replay folder not found: /srv/zor/Demos";
    await settle(() => fake.FakeWatcher.made[0].emit({ at: base, level: "warn", text }));
    const row = logRows()[0];
    expect([...row.children].map((child) => child.className)).toEqual(["log-time", "log-text"]);
    const body = row.querySelector(".log-text")!;
    expect(body.textContent).toBe(text);
    expect(body.querySelectorAll("wbr")).toHaveLength(3);
  });

  test("is announced politely, and is a named stop in the Tab order so it can be scrolled", () => {
    setup();
    const log = document.querySelector("ul.log")!;
    expect(log.getAttribute("aria-live")).toBe("polite");
    expect(log.getAttribute("aria-label")).toBe("Activity log");
    expect((log as HTMLElement).tabIndex).toBe(0);
  });
});
