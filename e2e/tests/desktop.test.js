// The window behaves as a desktop application's, driven with real (XTest) input: links open
// outside only on the user's own click, the context menu offers text editing and no browser
// navigation, nothing replaces the interface, and Ctrl+Q / Ctrl+W close it.
import { afterEach, describe, expect, inject, test } from "vitest";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  appEnvironment,
  launchDirect,
  makeHome,
  makeSteamLibrary,
  startApp,
} from "../harness/app.js";
import { startDragSource, drag, xdotool } from "../harness/pointer.js";
import { waitFor } from "../harness/service.js";
import { captureRgb, signInDrawn } from "../harness/screen.js";
import { snapshot, waitForFolder, waitForPanes } from "../harness/ui.js";

const display = inject("display");
const APP_PAGE = "orvane://localhost/index.html";
let source;

afterEach(() => {
  source?.stop();
  source = undefined;
});

function lines(file) {
  return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
}

/** The window's top-left corner on the screen; with no window manager there is no frame. */
async function screenPoint(app, { x, y }) {
  const origin = await app.driver.manage().window().getRect();
  return { x: Math.round(origin.x + x), y: Math.round(origin.y + y) };
}

/** The centre of the first element matching `css`, on the screen. */
async function centreOf(app, css) {
  const rect = await app.driver.executeScript(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     return { x: r.x + r.width / 2, y: r.y + r.height / 2 };`,
    css,
  );
  return screenPoint(app, rect);
}

async function clickAt(point, button = 1) {
  xdotool(display, "mousemove", point.x, point.y);
  await sleep(150);
  xdotool(display, "click", button);
}

describe("links", () => {
  /**
   * Puts an anchor into the page (the interface has none) and a page script that replaces
   * JSON.stringify and Object.prototype.toJSON and keeps everything they are handed.
   */
  async function hostileLink(app, href) {
    await app.driver.executeScript(
      `const a = document.createElement("a");
       a.id = "e2e-link";
       a.href = arguments[0];
       a.target = "_blank";
       a.textContent = "outside";
       Object.assign(a.style, { position: "fixed", left: "400px", top: "300px", width: "200px",
         height: "60px", display: "block", background: "#fff", zIndex: 9999 });
       document.body.append(a);
       window.__e2eSeen = [];
       const stringify = JSON.stringify;
       JSON.stringify = function (...args) {
         try { window.__e2eSeen.push(stringify(args)); } catch { window.__e2eSeen.push(String(args[0])); }
         return stringify.apply(this, args);
       };
       Object.defineProperty(Object.prototype, "toJSON", {
         configurable: true,
         get() { window.__e2eSeen.push(Object.keys(this).join(",") + ":" + Object.values(this).join(",")); return undefined; },
       });`,
      href,
    );
  }

  test.each([
    ["an https link", "https://example.com/page?x=1", ["https://example.com/page?x=1"]],
    ["a mail link naming a file to attach", "mailto:p@example.com?attach=/etc/passwd", []],
    ["a file link", "file:///etc/passwd", []],
  ])(
    "a real click on %s with target=_blank opens it only if the opener admits it",
    async (_, href, opened) => {
      const dirs = makeHome();
      const app = await startApp({ dirs, display });
      await waitForPanes(app);
      // Read first: WebDriver hands a script's answer through the page's own JSON.stringify.
      const secret = await app.driver.executeScript("return window.__orvaneTestShell.secret");
      await hostileLink(app, href);

      // A script's click opens nothing.
      await app.driver.executeScript(`document.getElementById("e2e-link").click()`);
      await sleep(1500);
      expect(lines(dirs.openedUrls)).toEqual([]);

      await clickAt(await centreOf(app, "#e2e-link"));
      if (opened.length) {
        await waitFor(() => lines(dirs.openedUrls).length > 0, {
          timeout: 10000,
          what: "the opened link",
        });
      } else {
        await sleep(1500);
      }
      expect(lines(dirs.openedUrls)).toEqual(opened);
      // The page stays, and nothing the page could hook at click time was handed the secret.
      expect(await app.driver.executeScript("return location.href")).toBe(APP_PAGE);
      const seen = await app.driver.executeScript("return window.__e2eSeen");
      expect(seen.filter((text) => text.includes(secret))).toEqual([]);
    },
  );

  test("a script that sets location or opens a window goes nowhere", async () => {
    const dirs = makeHome();
    const app = await startApp({ dirs, display });
    await waitForPanes(app);
    await app.driver.executeScript(`window.open("https://example.com/popup", "_blank")`);
    await app.driver.executeScript(`location.href = "https://example.com/away"`);
    await sleep(1500);
    expect(await app.driver.executeScript("return location.href")).toBe(APP_PAGE);
    expect((await snapshot(app)).folder).not.toBeNull();
    expect(lines(dirs.openedUrls)).toEqual([]);
  });

  test.each([
    ["a web link", "https://example.com/dropped"],
    ["a file", "/etc/hostname"],
  ])("%s dropped onto the window does not replace the interface", async (_, dropped) => {
    const dirs = makeHome();
    const app = await startApp({ dirs, display });
    await waitForPanes(app);
    source = await startDragSource(display, 1100, 600, [dropped]);
    await drag(display, source.centre, await screenPoint(app, { x: 540, y: 650 }));
    await sleep(1000);
    expect(await app.driver.executeScript("return location.href")).toBe(APP_PAGE);
    expect((await snapshot(app)).folder).not.toBeNull();
    // The engine does not count a drop as the user's gesture: the link is refused, not opened.
    expect(lines(dirs.openedUrls)).toEqual([]);
  });
});

describe("the context menu", () => {
  async function rightClickAt(point) {
    await clickAt(point, 3);
    await sleep(700);
  }

  test("offers no browser navigation; Copy on selected log text fills the clipboard", async () => {
    const dirs = makeHome();
    makeSteamLibrary(dirs);
    const menus = path.join(dirs.home, "menus.txt");
    const app = await startApp({ dirs, display, env: { ZOR_TEST_SHOWN_MENUS: menus } });
    await waitForFolder(app);

    // Anywhere on the page: nothing is left to show.
    await rightClickAt(await screenPoint(app, { x: 540, y: 650 }));
    xdotool(display, "key", "Escape");
    expect(lines(menus)).toEqual([]);

    // A text field: what a desktop text field offers.
    await rightClickAt(await centreOf(app, ".form input[type=email]"));
    xdotool(display, "key", "Escape");
    await sleep(300);
    const [field] = lines(menus);
    expect(field.split("|")).toEqual(
      expect.arrayContaining(["Cut", "Copy", "Paste", "Select All"]),
    );

    // Selected text in the log: Copy, and choosing it copies.
    const selected = await app.driver.executeScript(
      `const text = document.querySelector(".log li");
       const range = document.createRange();
       range.selectNodeContents(text);
       getSelection().removeAllRanges();
       getSelection().addRange(range);
       return getSelection().toString();`,
    );
    await rightClickAt(await centreOf(app, ".log li"));
    const shown = lines(menus);
    expect(shown).toHaveLength(2);
    expect(shown[1]).toBe("Copy");
    for (const menu of shown) expect(menu).not.toMatch(/Back|Forward|Stop|Reload|Inspect/);
    xdotool(display, "key", "Down");
    await sleep(150);
    xdotool(display, "key", "Return");
    const clipboard = await waitFor(
      () => {
        try {
          return execFileSync("xclip", ["-o", "-selection", "clipboard"], {
            env: { ...process.env, DISPLAY: display },
            timeout: 5000,
          }).toString();
        } catch {
          return "";
        }
      },
      { timeout: 10000, what: "the copied text on the clipboard" },
    );
    expect(clipboard).toBe(selected);
    expect(selected).toBe("No activity yet.");

    // The browser's keys for going back and reloading do nothing either: the page stays as it was.
    await app.driver.executeScript("window.__e2eSamePage = true");
    for (const keys of ["F5", "ctrl+r", "ctrl+shift+r", "alt+Left", "BackSpace"]) {
      xdotool(display, "key", keys);
      await sleep(300);
    }
    await sleep(1000);
    expect(await app.driver.executeScript("return window.__e2eSamePage === true")).toBe(true);
  });
});

describe("the folder field", () => {
  /** The field's pixels on the screen, as RGB rows, and where its text area begins. */
  async function fieldPixels(app) {
    const box = await app.driver.executeScript(
      `const r = document.querySelector(".pane-folder input[type=text]").getBoundingClientRect();
       return { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) };`,
    );
    const origin = await screenPoint(app, { x: box.x, y: box.y });
    const pixels = captureRgb(display, { ...origin, width: box.width, height: box.height });
    return { ...box, pixels };
  }

  test("shows the path's end before and after Tab passes through it, with no sliver cut at its left edge", async () => {
    const dirs = makeHome();
    makeSteamLibrary(dirs);
    const app = await startApp({ dirs, display });
    await waitForFolder(app);
    await sleep(500);
    const before = await fieldPixels(app);

    // Real keys: a click on the pane's heading puts the next Tab stop at the field.
    await clickAt(await centreOf(app, ".pane-folder h1"));
    xdotool(display, "key", "Tab");
    await sleep(200);
    expect(await app.driver.executeScript("return document.activeElement.type")).toBe("text");
    xdotool(display, "key", "Tab");
    await sleep(200);
    expect(await app.driver.executeScript("return document.activeElement.type")).toBe("checkbox");
    await sleep(500);
    const field = await app.driver.executeScript(
      `const f = document.querySelector(".pane-folder input[type=text]");
       return { left: f.scrollLeft, end: f.scrollWidth - f.clientWidth, value: f.value };`,
    );
    expect(field.value).toMatch(/\/Zor\/Saved\/Demos$/);
    expect(field.end).toBeGreaterThan(0);
    expect(field.left).toBeGreaterThanOrEqual(field.end - 1);
    const after = await fieldPixels(app);
    // The text area draws the same (the rounded border's corners may differ by a pixel).
    const differing = [];
    for (let y = 2; y < after.height - 2; y++) {
      for (let x = 8; x < after.width - 8; x++) {
        const i = (y * after.width + x) * 3;
        if (after.pixels.compare(before.pixels, i, i + 3, i, i + 3) !== 0) differing.push({ x, y });
      }
    }
    expect(differing).toEqual([]);

    // Inside the border the padding shows the field's ground only, and the character cut at the
    // text's left edge fades in: over the first 1.5em (21 px) it shows at most the share of the
    // text's contrast that the fade lets through there (unfaded it shows whole).
    const ground = [13, 17, 26];
    const text = [231, 231, 255];
    const offGround = [];
    for (let y = 4; y < after.height - 4; y++) {
      for (let x = 2; x < 1 + 12 + 4; x++) {
        const i = (y * after.width + x) * 3;
        const rgb = [after.pixels[i], after.pixels[i + 1], after.pixels[i + 2]];
        const allowed = x < 1 + 12 ? 0 : (x - 12) / 21 + 0.03;
        const share = Math.max(...rgb.map((v, k) => (v - ground[k]) / (text[k] - ground[k])));
        if (share > allowed + 0.01) offGround.push({ x, y, rgb });
      }
    }
    expect(offGround).toEqual([]);
  });
});

describe("closing by key", () => {
  let app;

  afterEach(async () => {
    await app?.stop();
    app = undefined;
  });

  test.each(["ctrl+q", "ctrl+w"])("%s closes the window and the process ends", async (keys) => {
    const dirs = makeHome();
    makeSteamLibrary(dirs);
    app = launchDirect(appEnvironment(dirs, display, { ZOR_AUTOMATION: undefined }));
    await waitFor(() => signInDrawn(display), { timeout: 30000, what: "the interface" });
    // No window manager: keyboard focus follows the pointer.
    xdotool(display, "mousemove", 700, 650);
    await sleep(200);
    xdotool(display, "key", keys);
    await waitFor(() => !app.alive(), { timeout: 10000, what: "the process to end" });
  });
});
