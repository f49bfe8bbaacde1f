import { describe, expect, inject, test } from "vitest";
import { By, makeHome, makeSteamLibrary, startApp, until } from "../harness/app.js";

const display = inject("display");
const TAB = "\uE004";
const ENTER = "\uE007";
const SPACE = " ";

// The shared hooks close every window after each test, so each test opens its own.
let driver;

async function open() {
  const dirs = makeHome();
  makeSteamLibrary(dirs);
  const app = await startApp({ dirs, display });
  driver = app.driver;
  await driver.wait(until.elementLocated(By.css(".pane-folder .lede code")), 15000);
}

// Computed colours come as rgb()/rgba() or, for mixes, color(srgb r g b); compare as 0-255 channels.
async function colours(selector, pseudo = null) {
  return driver.executeScript(
    `const toRgb = (text) => {
       const srgb = text.match(/^color\\(srgb ([\\d.]+) ([\\d.]+) ([\\d.]+)(?: \\/ ([\\d.]+))?\\)$/);
       const parts = srgb
         ? [...srgb.slice(1, 4).map((v) => Math.round(v * 255)), srgb[4] === undefined ? 1 : +srgb[4]]
         : text.match(/[\\d.]+/g).map(Number);
       return parts.length === 3 ? [...parts, 1] : parts;
     };
     const el = document.querySelector(arguments[0]);
     const cs = getComputedStyle(el, arguments[1]);
     return { color: toRgb(cs.color), background: toRgb(cs.backgroundColor),
              border: cs.borderTopWidth + " " + cs.borderTopStyle + " " + cs.borderTopColor };`,
    selector,
    pseudo,
  );
}

async function active() {
  return driver.executeScript(
    `const a = document.activeElement; const cs = getComputedStyle(a);
     return { text: a.textContent.trim() || a.type, ring: [cs.outlineStyle, cs.outlineWidth, cs.outlineColor, cs.outlineOffset].join(" ") };`,
  );
}

describe("the screen in the real window", () => {
  test("panes, note and buttons are drawn in their token colours and mixes", async () => {
    await open();
    const border = "1px solid rgb(61, 71, 102)";
    const cases = [
      [".pane-auth", { background: [39, 44, 62, 1] }],
      [".pane-folder", { background: [17, 22, 32, 1] }],
      [".lock-note", { background: [82, 72, 71, 1], color: [231, 231, 255, 1], border }],
      [".cta.steam", { background: [23, 26, 33, 1], color: [255, 255, 255, 1] }],
      [".form .cta", { background: [140, 255, 226, 1], color: [13, 17, 26, 1] }],
      [".cta.secondary", { background: [0, 0, 0, 0], color: [140, 255, 226, 1], border }],
      [".text-btn", { color: [213, 255, 1, 1] }],
      [".pane-folder .lede", { color: [155, 156, 175, 1] }],
      [".log", { background: [13, 17, 26, 1], border }],
    ];
    for (const [selector, expected] of cases) {
      expect({ selector, ...(await colours(selector)) }).toMatchObject({ selector, ...expected });
    }
    // The Steam button lightens under the pointer.
    await driver
      .actions()
      .move({ origin: await driver.findElement(By.css(".cta.steam")) })
      .perform();
    expect((await colours(".cta.steam")).background).toEqual([42, 71, 94, 1]);

    // The honeycomb layer of the loading frame: accent at 7%, masked by the 72 x 41.569 tile
    // from the centre. The split frame's panes cover the window, and it draws no layer.
    const layer = await driver.executeScript(
      `const loading = document.createElement("main");
       loading.className = "app-shell";
       document.body.append(loading);
       const cs = getComputedStyle(loading, "::before");
       const result = [cs.position, cs.backgroundColor, cs.opacity, cs.webkitMaskSize, cs.webkitMaskPosition, cs.pointerEvents];
       loading.remove();
       return result;`,
    );
    expect(
      await driver.executeScript(
        `return getComputedStyle(document.querySelector(".app-shell.split"), "::before").content;`,
      ),
    ).toBe("none");
    expect(layer).toEqual([
      "fixed",
      "rgb(213, 255, 1)",
      "0.07",
      "72px 41.569px",
      "50% 50%",
      "none",
    ]);
  });

  test("Tab reaches every control in order with the accent ring; Enter and Space operate them", async () => {
    await open();
    await driver.executeScript("document.activeElement?.blur()");
    const ring = "solid 2px rgb(213, 255, 1) 2px";
    const expected = [
      "Continue with Steam",
      "email",
      "password",
      "Forgot password?",
      "Sign in",
      "Need an account? Sign up",
      "text",
      "checkbox",
      "Start auto upload",
      "No activity yet.",
    ];
    const seen = [];
    for (let i = 0; i < expected.length; i++) {
      await driver.actions().sendKeys(TAB).perform();
      seen.push(await active());
    }
    expect(seen).toEqual(expected.map((text) => ({ text, ring })));

    // Keys sent to an element go to it with focus, as after tabbing there.
    const toggle = await driver.findElement(By.css(".toggle"));
    await toggle.sendKeys(SPACE);
    await driver.wait(until.elementTextIs(driver.findElement(By.css("h1")), "Create your account"));
    await driver.findElement(By.css(".toggle")).sendKeys(ENTER);
    await driver.wait(until.elementTextIs(driver.findElement(By.css("h1")), "Sign in"));
    const box = await driver.findElement(By.css(".check input"));
    await box.sendKeys(SPACE);
    expect(await box.isSelected()).toBe(true);
    await box.sendKeys(SPACE);
    expect(await box.isSelected()).toBe(false);
  });

  test("the log is announced politely, stamps each line and caps its height, scrolling inside", async () => {
    await open();
    const button = await driver.findElement(By.css(".actions .cta"));
    // Each start and stop writes a line; enough of them overflow the capped box.
    for (let i = 0; i < 21; i++) await button.sendKeys(ENTER);
    await driver.wait(
      async () => (await driver.findElements(By.css(".log > li"))).length >= 21,
      15000,
    );
    const log = await driver.executeScript(
      `const log = document.querySelector(".log");
       return { live: log.getAttribute("aria-live"), height: log.getBoundingClientRect().height,
                scrolls: log.scrollHeight > log.clientHeight, overflowY: getComputedStyle(log).overflowY,
                first: log.firstElementChild.firstElementChild.textContent };`,
    );
    expect(log).toMatchObject({ live: "polite", height: 256, scrolls: true, overflowY: "auto" });
    expect(log.first).toMatch(/\d{1,2}:\d{2}:\d{2}/);
    if ((await button.getText()) === "Stop auto upload") await button.sendKeys(ENTER);
  });

  test("narrower than 44rem the frame is cut off at the right edge and never scrolls sideways", async () => {
    await open();
    // The window stops at 860 px, so zoom the page until its layout width drops below 704 px.
    const frame = await driver.executeScript(
      `document.documentElement.style.zoom = "2";
       const shell = document.querySelector(".app-shell");
       const folder = document.querySelector(".pane-folder");
       document.scrollingElement.scrollLeft = 400;
       const result = {
         layoutWidth: shell.clientWidth,
         documentScroll: document.scrollingElement.scrollWidth - document.scrollingElement.clientWidth,
         scrolledLeft: document.scrollingElement.scrollLeft,
         shellOverflowX: getComputedStyle(shell).overflowX,
         columns: getComputedStyle(shell).gridTemplateColumns,
         authLeft: document.querySelector(".pane-auth").getBoundingClientRect().left,
         folderSideways: folder.scrollWidth - folder.clientWidth,
       };
       document.documentElement.style.zoom = "";
       return result;`,
    );
    expect(frame.layoutWidth).toBeLessThan(704);
    expect(frame).toMatchObject({
      documentScroll: 0,
      scrolledLeft: 0,
      shellOverflowX: "hidden",
      columns: "320px 384px",
      authLeft: 0,
      // The long replay folder path in the lede wraps instead.
      folderSideways: 0,
    });
  });
});
