import { rmSync } from "node:fs";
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

describe("guiding keyboard and screen-reader users in the real window", () => {
  // What holds focus, as its visible text, its input type, or "body" when nothing does.
  const focusedControl = () =>
    driver.executeScript(
      `const a = document.activeElement;
       return !a || a === document.body ? "body" : a.textContent.trim() || a.type;`,
    );
  const waitForFocus = (what) =>
    driver.wait(async () => (await focusedControl()) === what, 10000, `focus on ${what}`);

  test("disabled fields look disabled; the checkbox accent and the placeholder are tokens", async () => {
    await open();
    const look = (selector) =>
      driver.executeScript(
        `const el = document.querySelector(arguments[0]);
         const cs = getComputedStyle(el);
         return { disabled: el.disabled, opacity: cs.opacity, cursor: cs.cursor };`,
        selector,
      );
    const mutedColour = await driver.executeScript(
      `return getComputedStyle(document.querySelector(".pane-folder .lede")).color;`,
    );
    expect(await look(".form input[type=email]")).toEqual({
      disabled: false,
      opacity: "1",
      cursor: "auto",
    });
    expect(
      await driver.executeScript(
        `const box = document.querySelector(".check input");
         // WebKit computes no style for ::placeholder: resolve the rule's colour on a probe.
         const rule = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
           .find((r) => r.selectorText === "input::placeholder");
         const resolve = (colour) => {
           const probe = document.createElement("span");
           probe.style.color = colour;
           document.body.append(probe);
           const resolved = getComputedStyle(probe).color;
           probe.remove();
           return resolved;
         };
         return [getComputedStyle(box).accentColor, resolve(rule.style.color), resolve("var(--muted)")];`,
      ),
    ).toEqual(["rgb(213, 255, 1)", mutedColour, mutedColour]);

    // A Steam wait locks the form: both fields dim like the buttons and refuse typing.
    await driver.findElement(By.css(".cta.steam")).click();
    await driver.wait(until.elementLocated(By.css(".steam-wait")), 10000);
    for (const selector of [".form input[type=email]", ".form input[type=password]"]) {
      expect(await look(selector)).toEqual({
        disabled: true,
        opacity: "0.6",
        cursor: "not-allowed",
      });
    }
    expect((await look(".form .cta")).opacity).toBe("0.6");
    await driver.findElement(By.css(".steam-wait .cta")).click();

    // The box of a pane without a folder, label and box together, not the box twice.
    await driver.executeScript(`document.querySelector(".check input").disabled = true;`);
    expect(
      await driver.executeScript(
        `return [getComputedStyle(document.querySelector(".check")).opacity,
                 getComputedStyle(document.querySelector(".check input")).opacity];`,
      ),
    ).toEqual(["0.6", "1"]);
  });

  test("focus moves to Cancel when the Steam wait opens and back when it closes", async () => {
    await open();
    const steam = await driver.findElement(By.css(".cta.steam"));
    await steam.sendKeys(ENTER);
    await waitForFocus("Cancel");
    // The code appears inside a polite status region that was there before it.
    await driver.wait(until.elementLocated(By.css(".steam-wait [role=status] .steam-code")), 15000);
    await driver.actions().sendKeys(ENTER).perform();
    await waitForFocus("Continue with Steam");
    expect(await driver.findElements(By.css(".steam-wait"))).toHaveLength(0);
  });

  test.each([
    ["Enter in the password field", "password"],
    ["the submit button", "Sign in"],
  ])("after the service answers a submission by %s, focus is back there", async (_how, from) => {
    await open();
    await driver.findElement(By.css(".form input[type=email]")).sendKeys("nobody@example.com");
    const password = await driver.findElement(By.css(".form input[type=password]"));
    await password.sendKeys("wrong-password");
    if (from === "password") await password.sendKeys(ENTER);
    else await driver.findElement(By.css(".form .cta")).sendKeys(ENTER);
    await driver.wait(until.elementLocated(By.css(".form .error")), 15000);
    await waitForFocus(from);
    expect(await driver.findElement(By.css("form")).getAttribute("aria-busy")).toBe("false");
  });

  test("the folder field shows the path's end; a long log line breaks after separators, under its text", async () => {
    await open();
    const field = await driver.executeScript(
      `const f = document.querySelector(".pane-folder input[type=text]");
       return { value: f.value, left: f.scrollLeft, end: f.scrollWidth - f.clientWidth };`,
    );
    expect(field.value).toMatch(/\/Zor\/Saved\/Demos$/);
    expect(field.end).toBeGreaterThan(0); // the path is wider than the field here
    expect(field.left).toBeGreaterThanOrEqual(field.end - 1);

    // A folder that has gone gives a log line naming its long path.
    rmSync(
      await driver.findElement(By.css(".pane-folder input[type=text]")).getAttribute("value"),
      {
        recursive: true,
      },
    );
    await driver.findElement(By.css(".actions .cta")).click();
    await driver.wait(
      async () => (await driver.findElement(By.css(".log")).getText()).includes("not found"),
      15000,
    );
    const line = await driver.executeScript(
      `const row = [...document.querySelectorAll(".log li")].find((li) => li.textContent.includes("not found"));
       const time = row.querySelector(".log-time").getBoundingClientRect();
       const text = row.querySelector(".log-text");
       const range = document.createRange();
       range.selectNodeContents(text);
       // Where each drawn line starts: the leftmost box at each height.
       const starts = new Map();
       for (const r of range.getClientRects()) {
         const top = Math.round(r.top);
         starts.set(top, Math.min(starts.get(top) ?? Infinity, Math.round(r.left)));
       }
       // A piece between two break opportunities must sit on one line.
       const split = [...text.childNodes].filter((n) => n.nodeType === 3).filter((n) => {
         const r = document.createRange();
         r.selectNodeContents(n);
         return new Set([...r.getClientRects()].map((rect) => Math.round(rect.top))).size > 1;
       }).map((n) => n.textContent);
       return { timeRight: time.right, textLeft: text.getBoundingClientRect().left,
                lineLefts: [...new Set(starts.values())], lineCount: starts.size,
                split, digits: getComputedStyle(row.querySelector(".log-time")).fontVariantNumeric };`,
    );
    expect(line.lineCount).toBeGreaterThan(1);
    expect(line.lineLefts).toEqual([Math.round(line.textLeft)]);
    expect(line.textLeft).toBeGreaterThan(line.timeRight);
    expect(line.split).toEqual([]);
    expect(line.digits).toBe("tabular-nums");
    await driver.findElement(By.css(".actions .cta")).click();
  });

  test("at the smallest window starting brings the log into view, and Start and Stop are one height", async () => {
    await open();
    await driver.manage().window().setRect({ width: 860, height: 560 });
    await driver.wait(
      async () => (await driver.executeScript("return innerHeight")) === 560,
      5000,
      "window did not reach 860x560",
    );
    const measure = () =>
      driver.executeScript(
        `const pane = document.querySelector(".pane-folder").getBoundingClientRect();
         // Its first three lines, where the newest entries appear.
         const log = document.querySelector(".log").getBoundingClientRect();
         const top = log.top + Math.min(log.height, 64);
         const button = document.querySelector(".actions .cta").getBoundingClientRect();
         return { logVisible: log.top >= pane.top && top <= pane.bottom, button: button.height };`,
      );
    const before = await measure();
    expect(before.logVisible).toBe(false);
    await driver.findElement(By.css(".actions .cta")).click();
    await driver.wait(
      until.elementTextIs(driver.findElement(By.css(".actions .cta")), "Stop auto upload"),
    );
    await driver.wait(
      async () => (await measure()).logVisible,
      5000,
      "the log never came into view",
    );
    expect((await measure()).button).toBe(before.button);
    await driver.findElement(By.css(".actions .cta")).click();
  });
});
