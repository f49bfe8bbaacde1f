// Signing in and out while auto upload runs, a restart, and the Steam device-code sign-in.
import { beforeEach, describe, expect, inject, test } from "vitest";
import { existsSync, readFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { makeHome, makeSteamLibrary, startApp } from "../harness/app.js";
import { readLedger, writeReplay } from "../harness/replays.js";
import { service, uploadNames, waitFor } from "../harness/service.js";
import {
  By,
  clickButton,
  logEntries,
  snapshot,
  startAutoUpload,
  storedSession,
  submitEmailForm,
  waitForFolder,
  waitForLog,
  waitForPanes,
  waitForSignedIn,
  waitForSignedOut,
} from "../harness/ui.js";
import { expectUploadOf } from "../harness/wire.js";

const display = inject("display");
const PASSWORD = "correct horse 1";
const LOCK_NOTE = "Not signed in. Uploads still work and count as Others on the leaderboard.";

beforeEach(async () => {
  await service.reset();
});

describe("email accounts", () => {
  test("sign-up, confirmation, sign-in, token refresh, refused refresh and sign-out", async () => {
    const email = "player.one@example.com";
    // Tokens this short are always within the client's one-minute refresh margin.
    await service.config({ access_token_ttl_seconds: 61 });
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const app = await startApp({ dirs, display });

    expect((await waitForPanes(app)).auth).toMatchObject({ heading: "Sign in", error: null });
    await clickButton(app, "Need an account? Sign up");
    await submitEmailForm(app, email, PASSWORD);
    const pending = await waitFor(
      async () => {
        const view = await snapshot(app);
        return view.auth.success && view;
      },
      { what: "the confirmation notice" },
    );
    expect(pending.auth).toMatchObject({
      heading: "Create your account",
      success: "Check your email to confirm your account.",
      error: null,
      email,
      password: PASSWORD,
      submit: { text: "Create account", disabled: false },
    });
    expect(pending.folder.lockNote).toBe(LOCK_NOTE);
    const [signUp] = await service.requests("/api/auth/sign-up");
    expect(signUp.body).toEqual({ email, password: "<redacted>" });
    expect(await storedSession(app)).toBeNull();

    await service.confirm(email);
    await clickButton(app, "Already have an account? Sign in");
    expect((await snapshot(app)).auth).toMatchObject({ heading: "Sign in", success: null, email });
    await clickButton(app, "Sign in");
    const signedIn = await waitForSignedIn(app, email);
    expect(signedIn.folder.lockNote).toBeNull();
    const firstSession = await storedSession(app);
    expect(firstSession.email).toBe(email);

    await startAutoUpload(app);
    await waitForLog(app, /^First run: 0 /);

    // The pass that uploads asks for a token first; it is refreshed, and the new one is sent.
    const r1 = writeReplay(folder, "signed-in.replay");
    await waitForLog(app, /^signed-in\.replay: imported: /, { level: "ok" });
    const refreshed = await storedSession(app);
    const refreshes = await service.requests("/api/auth/refresh");
    expect(refreshes.length).toBeGreaterThanOrEqual(1);
    expect(refreshes[0].body).toEqual({ refresh_token: firstSession.refreshToken });
    expect(refreshed.accessToken).not.toBe(firstSession.accessToken);
    const [upload1] = await service.uploads();
    expectUploadOf(upload1, r1, refreshed.accessToken);
    expect((await service.replays())[0]).toMatchObject({ sha256: r1.sha256, email });

    // The service ends the session: the next refresh is refused, the user is signed out, and
    // auto upload carries on anonymously.
    await service.revokeSessions(email);
    const r2 = writeReplay(folder, "after-revoke.replay");
    const signedOut = await waitForSignedOut(app);
    await waitForLog(app, /^after-revoke\.replay: imported: /, { level: "ok" });
    expect(await storedSession(app)).toBeNull();
    expect(signedOut.folder.lockNote).toBe(LOCK_NOTE);
    expect(signedOut.auth).toMatchObject({ heading: "Sign in", email, password: PASSWORD });
    const view = await snapshot(app);
    expect(view.folder.button.text).toBe("Stop auto upload");
    const uploads = await service.uploads();
    expect(uploadNames(uploads)).toEqual(["signed-in.replay", "after-revoke.replay"]);
    expectUploadOf(uploads[1], r2, null);
    expect((await service.replays())[1]).toMatchObject({ sha256: r2.sha256, email: null });
    expect((await logEntries(app)).filter((e) => e.level === "error")).toEqual([]);

    // Signing in again and out with the button: the service hears the sign-out.
    await service.config({ access_token_ttl_seconds: 3600 });
    await clickButton(app, "Sign in");
    await waitForSignedIn(app, email);
    const last = await storedSession(app);
    await clickButton(app, "Sign out");
    await waitForSignedOut(app);
    const signOuts = await service.requests("/api/auth/sign-out");
    expect(signOuts).toHaveLength(1);
    expect(signOuts[0].headers.authorization).toBe(`Bearer ${last.accessToken}`);
    expect(await storedSession(app)).toBeNull();
    expect((await snapshot(app)).folder.button.text).toBe("Stop auto upload");
  });

  test("after a restart the session remains, auto upload is off, and the ledger is honoured", async () => {
    const email = "restarter@example.com";
    await service.config({ confirm_emails: false });
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const r1 = writeReplay(folder, "before-restart.replay");
    let app = await startApp({ dirs, display });
    await clickButton(app, "Need an account? Sign up");
    await submitEmailForm(app, email, PASSWORD);
    await waitForSignedIn(app, email);
    await startAutoUpload(app, { sendExisting: true });
    await waitForLog(app, /^before-restart\.replay: imported: /, { level: "ok" });
    const session = await storedSession(app);
    await app.stop();

    const r2 = writeReplay(folder, "after-restart.replay");
    app = await startApp({ dirs, display });
    await waitForSignedIn(app, email);
    expect(await storedSession(app)).toEqual(session);
    // The controls are enabled once the folder search has answered.
    await waitForFolder(app);
    const fresh = await snapshot(app);
    expect(fresh.folder).toMatchObject({
      lockNote: null,
      box: { checked: false, disabled: false },
      button: { text: "Start auto upload", classes: "cta secondary" },
    });
    expect(fresh.log.map((e) => e.text)).toEqual(["No activity yet."]);

    await startAutoUpload(app);
    await waitForLog(app, /^after-restart\.replay: /);
    expect((await logEntries(app)).map((e) => [e.level, e.text])).toEqual([
      ["info", "Auto-upload started."],
      ["info", `1 candidate(s) in ${folder}`],
      ["ok", expect.stringMatching(/^after-restart\.replay: imported: /)],
    ]);
    const uploads = await service.uploads();
    expect(uploadNames(uploads)).toEqual(["before-restart.replay", "after-restart.replay"]);
    expectUploadOf(uploads[1], r2, session.accessToken);
    expect(Object.keys(readLedger(dirs).records)).toEqual([r1.name, r2.name]);
  });
});

describe("Steam sign-in", () => {
  const LOGIN_PAGE = "http://127.0.0.1:3000/api/steam/login?desktop=1";

  async function waitForCode(app) {
    return waitFor(async () => (await snapshot(app)).auth.steamCode, { what: "the uploader code" });
  }

  function openedUrls(dirs) {
    return existsSync(dirs.openedUrls)
      ? readFileSync(dirs.openedUrls, "utf8").split("\n").filter(Boolean)
      : [];
  }

  test("approved on the website, cancelled, and refused by the service", async () => {
    const dirs = makeHome();
    makeSteamLibrary(dirs);
    const app = await startApp({ dirs, display });

    await clickButton(app, "Continue with Steam");
    const code = await waitForCode(app);
    const waiting = await snapshot(app);
    expect(waiting.auth).toMatchObject({ waiting: true, steamButton: null, error: null });
    expect(waiting.auth.submit.disabled).toBe(true);
    for (const field of await app.driver.findElements(By.css(".pane-auth input"))) {
      expect(await field.isEnabled()).toBe(false);
    }
    // The login page went to the (recording) launcher, not to a browser.
    await waitFor(async () => openedUrls(dirs).length > 0, { what: "the opened login page" });
    expect(openedUrls(dirs)).toEqual([LOGIN_PAGE]);

    const approved = await service.approveSteam({
      user_code: code,
      steam_id: "76561190000000042",
      display_name: "E2E Player",
    });
    await waitForSignedIn(app, approved.email);
    expect(approved.email).toBe("steam-76561190000000042@steam.orvane.local");
    expect((await storedSession(app)).email).toBe(approved.email);

    // Cancel returns to the button and says nothing, also after the abandoned attempt ends.
    await clickButton(app, "Sign out");
    await waitForSignedOut(app);
    await clickButton(app, "Continue with Steam");
    await waitForCode(app);
    await clickButton(app, "Cancel");
    await sleep(2500);
    expect((await snapshot(app)).auth).toMatchObject({
      waiting: false,
      steamCode: null,
      error: null,
      success: null,
      steamButton: { text: "Continue with Steam", disabled: false },
      submit: { text: "Sign in", disabled: false },
    });

    // A login the service lets lapse first: the service's own text is shown.
    await service.config({ steam_login_ttl_seconds: 1 });
    await clickButton(app, "Continue with Steam");
    const lapsed = await waitFor(async () => (await snapshot(app)).auth.error, {
      what: "the lapsed login's error",
    });
    expect(lapsed).toBe("Steam login expired.");
    expect((await snapshot(app)).auth.steamButton).toMatchObject({ disabled: false });
  });

  test("a login never approved times out in the app", async () => {
    const dirs = makeHome();
    makeSteamLibrary(dirs);
    // The service says the login lasts one second but keeps answering "pending": the app waits
    // its own minimum of 30 s, then gives up.
    await service.config({ steam_login_ttl_seconds: 1 });
    await service.faults({
      path: "/api/auth/steam/device/poll",
      times: 0,
      status: 202,
      body: { pending: true },
    });
    const app = await startApp({ dirs, display });
    await clickButton(app, "Continue with Steam");
    const started = Date.now();
    await waitForCode(app);
    const error = await waitFor(async () => (await snapshot(app)).auth.error, {
      timeout: 50000,
      interval: 500,
      what: "the timeout message",
    });
    expect(error).toBe("Steam sign-in timed out. Try again.");
    expect(Date.now() - started).toBeGreaterThanOrEqual(29000);
    expect((await snapshot(app)).auth).toMatchObject({
      waiting: false,
      steamButton: { text: "Continue with Steam", disabled: false },
    });
    expect((await service.requests("/api/auth/steam/device/poll")).length).toBeGreaterThan(5);
  }, 90000);
});
