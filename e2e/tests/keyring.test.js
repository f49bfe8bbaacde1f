// The session's tokens in the desktop keyring: a real Secret Service on a private bus, a restart,
// sign-out, the move of an older session out of local storage, and the machine without a keyring.
import { afterEach, beforeEach, describe, expect, inject, test } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { makeHome, makeSteamLibrary, startApp } from "../harness/app.js";
import { startKeyring } from "../harness/keyring.js";
import { service, waitFor } from "../harness/service.js";
import {
  clickButton,
  snapshot,
  storedSession,
  submitEmailForm,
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

async function signUp(app, email) {
  await waitForPanes(app);
  await clickButton(app, "Need an account? Sign up");
  await submitEmailForm(app, email, PASSWORD);
  await waitForSignedIn(app, email);
}

describe("with a keyring", () => {
  test("the session is kept in the keyring, survives a restart, is nowhere on disk in the clear, and sign-out removes it", async () => {
    const bus = await keyring();
    const env = { DBUS_SESSION_BUS_ADDRESS: bus.address };
    const email = "keyring.player@example.com";
    const dirs = makeHome();
    makeSteamLibrary(dirs);

    let app = await startApp({ dirs, display, env });
    await signUp(app, email);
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
    app = await startApp({ dirs, display, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    await waitForSignedIn(app, email);
    expect(await keyringSession(bus)).toEqual(second);
    expect(await storedSession(app)).toBeNull();
    expect(warnings(app)).toEqual([]);
    // The item is gone; the bytes of tokens written before the upgrade may stay in the web
    // engine's database pages until they are reused, which this cannot scrub.
  });

  test("a keyring left locked: the window starts, and a sign-in says the session could not be kept", async () => {
    const bus = await keyring();
    await bus.lock();
    const email = "locked.out@example.com";
    const dirs = makeHome();
    makeSteamLibrary(dirs);
    const app = await startApp({ dirs, display, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    await waitForPanes(app);
    await clickButton(app, "Need an account? Sign up");
    await submitEmailForm(app, email, PASSWORD);
    const refused = await waitFor(async () => (await snapshot(app)).auth.error, {
      what: "the sign-in's error",
    });
    expect(refused).toBe("Signed in, but the session could not be kept: The keyring is locked.");
    expect((await snapshot(app)).auth.heading).toBe("Create your account");
    // Never in the clear in its place, and no claim that there is no keyring.
    expect(await storedSession(app)).toBeNull();
    expect(await keyringSession(bus)).toBeNull();
    expect(warnings(app)).toEqual([]);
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
