// The session's tokens in the desktop keyring: a real Secret Service on a private bus, a restart,
// sign-out, the move of an older session out of local storage, a keyring that locks during the
// run or waits at an unlock prompt, and the machine without a keyring.
import { afterEach, beforeEach, describe, expect, inject, test } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { makeHome, makeSteamLibrary, startApp } from "../harness/app.js";
import { startKeyring } from "../harness/keyring.js";
import { writeReplay } from "../harness/replays.js";
import { SERVICE, service, waitFor } from "../harness/service.js";
import {
  clickButton,
  logEntries,
  snapshot,
  startAutoUpload,
  storedSession,
  submitEmailForm,
  waitForLog,
  waitForPanes,
  waitForSignedIn,
  waitForSignedOut,
} from "../harness/ui.js";

const display = inject("display");
const PASSWORD = "correct horse 1";
const NO_KEYRING_WARNING =
  /^warning: no keyring is available \(.*\); the session's tokens are kept unencrypted in local storage$/;

let keyrings = [];

async function keyring(options) {
  const started = await startKeyring(options);
  keyrings.push(started);
  return started;
}

beforeEach(async () => {
  await service.reset();
  await service.config({ confirm_emails: false });
});

afterEach(async () => {
  for (const started of keyrings.splice(0)) await started.stop();
});

/** The session item as the desktop's own tool finds it, or null. */
async function keyringSession(bus) {
  try {
    const text = await bus.secretTool("lookup", "item", "session");
    return text ? JSON.parse(text) : null;
  } catch {
    // secret-tool ends unsuccessfully when there is no such item.
    return null;
  }
}

function warnings(app) {
  return app.output
    .join("")
    .split("\n")
    .filter((line) => line.startsWith("warning: no keyring"));
}

/** Files below `dir` whose bytes hold `text` as UTF-8 or UTF-16 (web storage keeps either). */
function filesHolding(dir, text) {
  const needles = [Buffer.from(text, "utf8"), Buffer.from(text, "utf16le")];
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile()) continue;
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    const bytes = readFileSync(file);
    if (needles.some((needle) => bytes.includes(needle))) found.push(file);
  }
  return found;
}

/** Waits for the service to have a replay; answers the account it was credited to, or null. */
async function creditOf(replay) {
  const held = await waitFor(
    async () => (await service.replays()).find((r) => r.sha256 === replay.sha256),
    { timeout: 45000, what: `${replay.name} at the service` },
  );
  return held.email;
}

/** The status the service answers for a request made with a token of an older session. */
async function statusFor(path, init) {
  return (await fetch(`${SERVICE}${path}`, { method: "POST", ...init })).status;
}

async function signUp(app, email) {
  await waitForPanes(app);
  await clickButton(app, "Need an account? Sign up");
  await submitEmailForm(app, email, PASSWORD);
  await waitForSignedIn(app, email);
}

/** A keyring on a private bus, a home with the game's folder, and a window signed up in it. */
async function signedUpWithKeyring(email) {
  const bus = await keyring();
  const env = { DBUS_SESSION_BUS_ADDRESS: bus.address };
  const dirs = makeHome();
  const folder = makeSteamLibrary(dirs);
  const app = await startApp({ dirs, display, env });
  await signUp(app, email);
  return { bus, env, dirs, folder, app };
}

describe("with a keyring", () => {
  test("the session is kept in the keyring, survives a restart, is nowhere on disk in the clear, and sign-out removes it", async () => {
    const email = "keyring.player@example.com";
    const setup = await signedUpWithKeyring(email);
    const { bus, env, dirs } = setup;
    let { app } = setup;
    const kept = await keyringSession(bus);
    expect(kept).toMatchObject({ email });
    expect(kept.accessToken).toEqual(expect.any(String));
    expect(kept.refreshToken).toEqual(expect.any(String));
    expect(await storedSession(app)).toBeNull();
    const search = await bus.secretTool("search", "--all", "item", "session");
    expect(search).toContain("label = Orvane - AutoUploader session");
    expect(search).toMatch(/^schema = com\.zadivezodadodor\.app$/m);
    expect(warnings(app)).toEqual([]);
    await app.stop();

    // The web view's storage and caches, and every other file of the home: no token.
    for (const token of [kept.accessToken, kept.refreshToken])
      expect(filesHolding(dirs.home, token)).toEqual([]);

    app = await startApp({ dirs, display, env });
    await waitForSignedIn(app, email);
    await clickButton(app, "Sign out");
    await waitForSignedOut(app);
    await expect.poll(() => keyringSession(bus)).toBeNull();
    expect(await storedSession(app)).toBeNull();
    expect(await service.requests("/api/auth/sign-out")).toHaveLength(1);
  });

  test("a session from local storage moves into the keyring; without one the shell warns once", async () => {
    const email = "upgrader@example.com";
    const dirs = makeHome();
    makeSteamLibrary(dirs);

    // No session bus at all: local storage, as before, and one warning line.
    let app = await startApp({ dirs, display });
    await signUp(app, email);
    expect(await storedSession(app)).toMatchObject({ email });
    // Several saves, one warning.
    await clickButton(app, "Sign out");
    await waitForSignedOut(app);
    await clickButton(app, "Already have an account? Sign in");
    await clickButton(app, "Sign in");
    await waitForSignedIn(app, email);
    expect(warnings(app)).toHaveLength(1);
    expect(warnings(app)[0]).toMatch(NO_KEYRING_WARNING);
    const second = await storedSession(app);
    await app.stop();
    // A token kept in the clear is found by the search of the keyring journey: here one is.
    expect(filesHolding(dirs.data, second.refreshToken)).not.toEqual([]);

    const bus = await keyring();
    const env = { DBUS_SESSION_BUS_ADDRESS: bus.address };
    app = await startApp({ dirs, display, env });
    await waitForSignedIn(app, email);
    // Moved, then given a new pair at once: closed right after that, whatever of the old pair
    // the web engine's files still hold no longer works.
    const moved = await waitFor(
      async () => {
        const kept = await keyringSession(bus);
        return kept?.refreshToken !== second.refreshToken && kept;
      },
      { what: "the moved session replaced" },
    );
    expect(await storedSession(app)).toBeNull();
    await app.stop();
    expect(moved.email).toBe(email);
    expect(warnings(app)).toEqual([]);
    const lingering = filesHolding(dirs.home, second.refreshToken);
    if (lingering.length) process.stdout.write(`old tokens left in: ${lingering.join(", ")}\n`);
    const refresh = { refresh_token: second.refreshToken };
    expect(
      await statusFor("/api/auth/refresh", {
        headers: { "content-type": "application/json" },
        body: JSON.stringify(refresh),
      }),
    ).toBe(401);
    expect(
      await statusFor("/api/auth/sign-out", {
        headers: { authorization: `Bearer ${second.accessToken}` },
      }),
    ).toBe(401);

    // Signed in and out again in a run without a keyring: the older item in the keyring cannot be
    // removed then, and must not sign the player back in at the next start that finds it.
    app = await startApp({ dirs, display });
    await waitForSignedOut(app);
    await submitEmailForm(app, email, PASSWORD);
    await waitForSignedIn(app, email);
    await clickButton(app, "Sign out");
    await waitForSignedOut(app);
    await app.stop();

    app = await startApp({ dirs, display, env });
    await waitForPanes(app);
    await waitFor(async () => (await keyringSession(bus)) === null, { what: "the item removed" });
    expect((await snapshot(app)).auth.heading).not.toBe("Signed in");
  });

  test("a keyring left locked: the window starts, a sign-in serves the run and is kept once it opens", async () => {
    const bus = await keyring();
    await bus.lock();
    const email = "locked.out@example.com";
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const app = await startApp({ dirs, display, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    await signUp(app, email);
    await waitForLog(app, /^Could not save the session in the keyring yet/, { level: "warn" });
    // Never in the clear in its place, and no claim that there is no keyring.
    expect(await storedSession(app)).toBeNull();
    expect(await keyringSession(bus)).toBeNull();
    expect(warnings(app)).toEqual([]);
    await startAutoUpload(app);
    await waitForLog(app, /^First run: /);
    expect(await creditOf(writeReplay(folder, "locked-at-sign-in.replay"))).toBe(email);

    // Opened: the next pass writes the session the service issued at sign-in.
    await bus.unlock();
    await waitFor(async () => (await keyringSession(bus))?.email === email, {
      what: "the session in the keyring",
    });
  });

  test("a bus without a Secret Service falls back to local storage at once", async () => {
    const bus = await keyring({ withService: false });
    const email = "no.service@example.com";
    const dirs = makeHome();
    makeSteamLibrary(dirs);
    const app = await startApp({ dirs, display, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    await signUp(app, email);
    expect(await storedSession(app)).toMatchObject({ email });
    expect(warnings(app)).toHaveLength(1);
    expect(warnings(app)[0]).toMatch(NO_KEYRING_WARNING);
  });
});

describe("a keyring that is locked during the run", () => {
  test("uploads go on credited, the session is kept once it opens, and a sign-out made while it is locked never comes back", async () => {
    // Every pass refreshes: the access token lives 30 s, under the one-minute margin.
    await service.config({ access_token_ttl_seconds: 30 });
    const email = "locked.midrun@example.com";
    const setup = await signedUpWithKeyring(email);
    const { bus, env, dirs, folder } = setup;
    let { app } = setup;
    const signedUp = await keyringSession(bus);
    await startAutoUpload(app);
    await waitForLog(app, /^First run: /);
    const notSaved = async () =>
      (await logEntries(app)).filter((e) => e.text.startsWith("Could not save the session"));

    // Two passes with the keyring locked: each refreshes and uploads for the player.
    await bus.lock();
    for (const name of ["locked-1.replay", "locked-2.replay"])
      expect(await creditOf(writeReplay(folder, name))).toBe(email);
    expect((await notSaved()).map((e) => e.level)).toEqual(["warn"]);

    // Opened again: the next pass keeps the session in it, and uploads go on as before.
    await bus.unlock();
    await waitFor(async () => (await keyringSession(bus))?.refreshToken !== signedUp.refreshToken, {
      what: "the refreshed session in the keyring",
    });
    expect(await creditOf(writeReplay(folder, "unlocked.replay"))).toBe(email);
    expect(await notSaved()).toHaveLength(1);
    expect((await logEntries(app)).filter((e) => e.level === "error")).toEqual([]);
    // The pair that upload carried is the one kept (its write runs beside the upload).
    const carried = (await service.uploads()).at(-1).headers.authorization;
    await waitFor(async () => `Bearer ${(await keyringSession(bus))?.accessToken}` === carried, {
      what: "the uploads' pair in the keyring",
    });
    await app.stop();

    // What the keyring kept still works: a restart is signed in and its passes refresh with it.
    app = await startApp({ dirs, display, env });
    await waitForSignedIn(app, email);
    await startAutoUpload(app);
    expect(await creditOf(writeReplay(folder, "restarted.replay"))).toBe(email);

    // Signed out while it is locked: this run is signed out at once, uploads go anonymous.
    await bus.lock();
    await clickButton(app, "Sign out");
    await waitForSignedOut(app);
    await waitForLog(app, /^Could not remove the session from the keyring yet/, { level: "warn" });
    expect(await creditOf(writeReplay(folder, "signed-out.replay"))).toBeNull();
    expect(await service.requests("/api/auth/sign-out")).toHaveLength(1);
    await app.stop();

    // A start while it is still locked does not read the item; once it opens, a pass removes it.
    app = await startApp({ dirs, display, env });
    await waitForSignedOut(app);
    await bus.unlock();
    expect((await keyringSession(bus))?.email).toBe(email);
    await startAutoUpload(app);
    await waitFor(async () => (await keyringSession(bus)) === null, { what: "the item removed" });
    expect((await snapshot(app)).auth.heading).not.toBe("Signed in");
  }, 300_000);

  test("waiting at an unlock prompt holds the screen a few seconds at most; the session follows once it opens", async () => {
    const email = "prompted@example.com";
    const setup = await signedUpWithKeyring(email);
    const { bus, env, dirs, folder } = setup;
    await setup.app.stop();

    // Locked, and its unlock prompt stays up for 25 s with nobody at the screen.
    await bus.lock();
    const prompt = await bus.prompter(25_000);
    const app = await startApp({ dirs, display, env });
    await waitForPanes(app);
    expect(prompt.lines()).toEqual(["prompt"]);
    await waitFor(async () => prompt.lines().includes("dismissed"), {
      timeout: 40000,
      what: "the prompt dismissed",
    });
    expect((await snapshot(app)).auth.heading).not.toBe("Signed in");

    // Opened later (the player logged in to the desktop again): the next pass reads the session,
    // without asking again, and uploads for the player.
    await bus.unlock();
    await startAutoUpload(app, { sendExisting: true });
    await waitForSignedIn(app, email);
    expect(await creditOf(writeReplay(folder, "after-unlock.replay"))).toBe(email);
    expect(prompt.lines()).toEqual(["prompt", "dismissed"]);
  }, 180_000);
});
