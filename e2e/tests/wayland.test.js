// The window on a Wayland desktop (GDK_BACKEND=wayland under Debian's weston), operated with the
// compositor's own pointer and keyboard, against what the same window draws under X.
import { afterEach, beforeEach, expect, inject, test } from "vitest";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startAccessibilityBus } from "../harness/accessibility.js";
import {
  appEnvironment,
  descendants,
  launchDirect,
  makeHome,
  makeSteamLibrary,
  startApp,
  UNPRIVILEGED_UID,
} from "../harness/app.js";
import { service, waitFor } from "../harness/service.js";
import { waitForFolder, waitForLog, waitForSignedIn } from "../harness/ui.js";
import { writeReplay } from "../harness/replays.js";
import { settledDrawing } from "../harness/screen.js";
import { startWeston } from "../harness/weston.js";

const display = inject("display");
const SIZE = { width: 1080, height: 700 };
const TITLE = "Orvane - AutoUploader";
const stops = [];

beforeEach(async () => {
  await service.reset();
});

afterEach(async () => {
  while (stops.length) await stops.pop()();
});

/** The interface as the X screen shows it (the window sits at the top left of the bare display). */
async function drawnUnderX(dirs) {
  const app = launchDirect(appEnvironment(dirs, display, { ZOR_AUTOMATION: undefined }));
  stops.push(() => app.stop());
  return settledDrawing(display, SIZE, "the interface under X").finally(() => app.stop());
}

/**
 * Compares two drawings of the same size where both are flat: every pixel whose 3x3
 * neighbourhood is one colour in both must be the same colour. Glyphs are left out: the two
 * backends rasterise text a little differently (hinting), which can move a line by a pixel or two.
 * Answers the share of such pixels and the first misses.
 */
function compareFlatColours(drawn, reference, { width, height }) {
  let flat = 0;
  const misses = [];
  const uniformAt = (a, x, y) => {
    const i = (y * width + x) * 3;
    for (let dy = -1; dy <= 1; dy++) {
      for (let dx = -1; dx <= 1; dx++) {
        const j = ((y + dy) * width + x + dx) * 3;
        if (a.compare(a, i, i + 3, j, j + 3) !== 0) return false;
      }
    }
    return true;
  };
  for (let y = 1; y < height - 1; y++) {
    for (let x = 1; x < width - 1; x++) {
      if (!uniformAt(reference, x, y) || !uniformAt(drawn, x, y)) continue;
      flat++;
      const i = (y * width + x) * 3;
      if (drawn.compare(reference, i, i + 3, i, i + 3) !== 0 && misses.length < 10) {
        misses.push({
          x,
          y,
          x11: [...reference.subarray(i, i + 3)],
          wayland: [...drawn.subarray(i, i + 3)],
        });
      }
    }
  }
  return { flatShare: flat / ((width - 2) * (height - 2)), misses };
}

test.each([
  ["as root, read by a screen reader", { uid: null, screenReader: true }],
  [
    "as an ordinary user, the web process in its sandbox",
    { uid: UNPRIVILEGED_UID, screenReader: false },
  ],
])(
  "under weston %s: it opens at its size in the same colours, signs in, starts and uploads, and closes",
  async (_, { uid, screenReader }) => {
    const email = `wayland-${uid ?? "root"}@example.com`;
    const password = "correct horse battery";
    await service.config({ confirm_emails: false });
    await fetch("http://127.0.0.1:3000/api/auth/sign-up", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ email, password }),
    });
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const reference = await drawnUnderX(dirs);

    // An ordinary user's compositor puts its socket in the runtime folder the harness gives that
    // user's application.
    if (uid !== null) execFileSync("chown", ["-R", `${uid}:${uid}`, dirs.home]);
    const weston = await startWeston(
      uid === null ? {} : { uid, runtime: path.join(dirs.home, "run") },
    );
    stops.push(() => weston.stop());
    const a11y = screenReader ? await startAccessibilityBus() : null;
    if (a11y) stops.push(() => a11y.stop());
    const app = await startApp({
      dirs,
      display: undefined,
      uid,
      env: {
        GDK_BACKEND: "wayland",
        ...weston.clientEnv,
        DBUS_SESSION_BUS_ADDRESS: a11y?.address,
        NO_AT_BRIDGE: a11y ? undefined : "1",
      },
    });
    stops.push(() => app.stop());
    if (uid !== null) {
      // The player's case: the web process runs under bubblewrap.
      expect(descendants(app.appPid).map((p) => p.comm)).toContain("bwrap");
    }
    await waitForFolder(app);

    // Its size, and the desktop entry's name as the application id the dock goes by.
    expect(await app.driver.executeScript("return [innerWidth, innerHeight]")).toEqual([
      SIZE.width,
      SIZE.height,
    ]);
    const frame = await waitFor(() => weston.window(TITLE), {
      what: "the window in the scene graph",
    });
    expect(frame.appId).toBe("com.zadivezodadodor.app");
    expect(frame.x1 - frame.x0).toBe(SIZE.width);
    // Below the title bar GTK draws itself (there are no server-side decorations here).
    const content = { x: frame.x0, y: frame.y1 - SIZE.height, ...SIZE };

    // The same pixels as under X, with the compositor's pointer moved off the window.
    weston.xdotool("mousemove", 5, 945);
    await sleep(700);
    const colours = compareFlatColours(weston.pixels(content), reference, SIZE);
    expect(colours.misses).toEqual([]);
    expect(colours.flatShare).toBeGreaterThan(0.8);

    // The compositor's pointer and keyboard: click into the email field, type, submit.
    const at = async (css) => {
      const r = await app.driver.executeScript(
        `const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];`,
        css,
      );
      return [Math.round(content.x + r[0]), Math.round(content.y + r[1])];
    };
    weston.xdotool("mousemove", ...(await at(".form input[type=email]")));
    weston.xdotool("click", 1);
    await sleep(300);
    weston.xdotool("type", "--delay", "30", email);
    weston.xdotool("key", "Tab");
    weston.xdotool("type", "--delay", "30", password);
    weston.xdotool("key", "Return");
    await waitForSignedIn(app, email);

    weston.xdotool("mousemove", ...(await at(".actions .cta")));
    weston.xdotool("click", 1);
    await waitForLog(app, "Auto-upload started.");
    const replay = writeReplay(folder, "wayland.replay");
    await waitForLog(app, /^wayland\.replay: imported: /, { timeout: 60000 });
    const [upload] = (await service.uploads()).filter(
      (r) => r.parts?.[0]?.file_name === "wayland.replay",
    );
    expect(upload.headers.authorization).toMatch(/^Bearer /);
    expect((await service.replays()).map((r) => r.sha256)).toContain(replay.sha256);

    // What a screen reader reads: the window, its panes' headings and the controls by name.
    if (a11y) {
      const tree = (await a11y.tree(app.appPid)).map((line) => line.trim());
      for (const node of [
        `frame: ${TITLE}`,
        "heading: Signed in",
        "heading: Replay folder",
        "push button: Stop auto upload",
      ]) {
        expect(tree).toContain(node);
      }
    }

    // The title bar's close button ends the process.
    weston.xdotool("mousemove", frame.x1 - 19, frame.y0 + 18);
    weston.xdotool("click", 1);
    await waitFor(() => !app.alive(), { timeout: 10000, what: "the process to end" });
  },
);
