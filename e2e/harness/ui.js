// Reads what the window shows and presses its controls, the way a user would.
import { By, until } from "selenium-webdriver";
import { waitFor } from "./service.js";

const SNAPSHOT = `
  const text = (el) => (el ? el.textContent : null);
  const button = (el) => el && { text: el.textContent, disabled: el.disabled, classes: el.className };
  const auth = document.querySelector(".pane-auth");
  const folder = document.querySelector(".pane-folder");
  const box = folder?.querySelector(".check input[type=checkbox]");
  return {
    auth: auth && {
      heading: text(auth.querySelector("h1")),
      lede: text(auth.querySelector(".lede")),
      error: text(auth.querySelector(".error")),
      success: text(auth.querySelector(".success")),
      steamCode: text(auth.querySelector("[aria-label='Uploader code']")),
      steamButton: button(auth.querySelector("button.steam")),
      waiting: !!auth.querySelector(".steam-wait"),
      submit: button(auth.querySelector("button[type=submit]")),
      email: auth.querySelector("input[type=email]")?.value ?? null,
      password: auth.querySelector("input[type=password]")?.value ?? null,
    },
    folder: folder && {
      lockNote: text(folder.querySelector(".lock-note")),
      lede: text(folder.querySelector(".lede")),
      path: folder.querySelector(".lede code")?.textContent ?? null,
      field: folder.querySelector("input[type=text]")?.value ?? null,
      box: box && { checked: box.checked, disabled: box.disabled },
      button: button(folder.querySelector(".actions button")),
    },
    log: [...document.querySelectorAll("ul.log > li")].map((li) => {
      const time = li.querySelector(".log-time");
      return {
        level: li.className.replace(/^log-/, ""),
        time: time ? time.textContent : null,
        text: time ? li.textContent.slice(time.textContent.length) : li.textContent,
      };
    }),
  };`;

/** Everything the user can see that the journeys check, in one round trip. */
export async function snapshot(app) {
  return app.driver.executeScript(SNAPSHOT);
}

/** The activity log, oldest first (the window shows it newest first). */
export async function logEntries(app) {
  const { log } = await snapshot(app);
  return log.filter((e) => e.level !== "empty").reverse();
}

/** Waits until a log entry matches `match` (text, RegExp or predicate); answers that entry. */
export async function waitForLog(app, match, { timeout = 30000, level } = {}) {
  const test =
    typeof match === "function"
      ? match
      : match instanceof RegExp
        ? (e) => match.test(e.text)
        : (e) => e.text === match;
  return waitFor(
    async () => (await logEntries(app)).find((e) => test(e) && (!level || e.level === level)),
    { timeout, interval: 300, what: `log entry ${match}` },
  );
}

/** Waits until the frame has replaced the loading card with the two panes. */
export async function waitForPanes(app) {
  return waitFor(
    async () => {
      const view = await snapshot(app);
      return view.auth && view.folder && view;
    },
    { what: "the two panes" },
  );
}

/** Waits for the folder search to have filled in the pane. */
export async function waitForFolder(app) {
  return waitFor(async () => (await snapshot(app)).folder?.path, { what: "replay folder" });
}

/** Clicks the first element matching `css` whose text is `label`, once it has been drawn. */
async function clickText(app, css, label) {
  const target = await waitFor(
    async () => {
      for (const element of await app.driver.findElements(By.css(css))) {
        if ((await element.getText()) === label) return element;
      }
      return null;
    },
    { timeout: 10000, what: `${css} reading "${label}"` },
  );
  await target.click();
}

export async function clickButton(app, label) {
  await clickText(app, "button", label);
}

export async function startAutoUpload(app, { sendExisting = false } = {}) {
  await waitForFolder(app);
  if (sendExisting) await app.driver.findElement(By.css(".pane-folder .check input")).click();
  await clickButton(app, "Start auto upload");
  await waitForLog(app, "Auto-upload started.");
}

/** Fills the email form and submits it in its current mode. */
export async function submitEmailForm(app, email, password) {
  const { driver } = app;
  const emailField = await driver.findElement(By.css(".pane-auth input[type=email]"));
  const passwordField = await driver.findElement(By.css(".pane-auth input[type=password]"));
  await emailField.clear();
  await emailField.sendKeys(email);
  await passwordField.clear();
  await passwordField.sendKeys(password);
  await driver.findElement(By.css(".pane-auth button[type=submit]")).click();
}

export async function waitForSignedIn(app, email, timeout = 20000) {
  return waitFor(
    async () => {
      const view = await snapshot(app);
      return view.auth?.heading === "Signed in" && view.auth.lede === email && view;
    },
    { timeout, what: `signed-in view for ${email}` },
  );
}

export async function waitForSignedOut(app, timeout = 30000) {
  return waitFor(
    async () => {
      const view = await snapshot(app);
      return view.auth?.heading !== "Signed in" && view.folder?.lockNote && view;
    },
    { timeout, what: "signed-out view" },
  );
}

/** The session record the interface keeps in local storage. */
export async function storedSession(app) {
  const text = await app.driver.executeScript(
    `return localStorage.getItem("zor-auto-uploader-session")`,
  );
  return text === null ? null : JSON.parse(text);
}

export { By, until };
