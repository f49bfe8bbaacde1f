import type { KeyringAnswer, NativeBridge } from "../native/types";
import { requestJson } from "./service";

export interface Session {
  accessToken: string;
  refreshToken: string;
  /** Seconds since the Unix epoch, as the service sends it. */
  expiresAt: number;
  email: string;
}

export type SessionListener = (session: Session | null) => void;

export const SESSION_KEY = "zor-auto-uploader-session";
/** Present while the keyring's item is not this player's session: it is removed, never read. */
export const STALE_KEY = "zor-auto-uploader-session-stale";
export const REFRESH_MARGIN_MS = 60_000;
export const REFRESH_PATH = "/api/auth/refresh";
export const NOT_SAVED =
  "Could not save the session in the keyring yet; it will be once the keyring accepts it.";
export const NOT_REMOVED =
  "Could not remove the session from the keyring yet; it will be once the keyring accepts it.";

const listeners = new Set<SessionListener>();
let noticeListener: ((text: string) => void) | null = null;
let unsaid: string | null = null;

// Where the session is kept, decided by initSessionStore. Without a bridge, and wherever no
// keyring can be reached, it is the web view's local storage, read afresh at every load. With a
// keyring, `current` is this run's session: the truth for this run even while the keyring
// refuses it, written through to the keyring when it accepts.
let keyring: NativeBridge | null = null;
let current: Session | null = null;
/** The keyring does not hold `current` yet: it refused the last write. */
let unsaved = false;
/** The keyring's item could not be read at start (locked): read again, without prompts. */
let unread = false;
/** `current` was once kept in the clear: once in the keyring, its tokens are replaced. */
let rotate = false;
/** Whether the player was told that the keyring refuses this run's session. */
let told = false;
/** Settles once the store knows where the session is; saves and token requests wait for it. */
let starting: Promise<void> | null = null;
// Keyring calls run one after the other, so a later save always lands after an earlier one; at
// most one write waits behind the one in flight.
let calls: Promise<unknown> = Promise.resolve();
let queuedWrite: { prompt: boolean } | null = null;
let refreshing: Promise<string | null | undefined> | null = null;

function storage(): Storage {
  return globalThis.localStorage;
}

/** Local storage that refuses a write must not end what the keyring took. */
function tryStorage(change: (items: Storage) => void): void {
  try {
    change(storage());
  } catch {
    // Left as it was; the next change tries again.
  }
}

function parseSession(text: string | null): Session | null {
  if (!text) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof parsed !== "object" || parsed === null) return null;
  const item = parsed as Record<string, unknown>;
  if (
    typeof item.accessToken !== "string" ||
    typeof item.refreshToken !== "string" ||
    typeof item.expiresAt !== "number" ||
    typeof item.email !== "string"
  ) {
    return null;
  }
  return parsed as Session;
}

function readLocal(): Session | null {
  try {
    return parseSession(storage().getItem(SESSION_KEY));
  } catch {
    return null;
  }
}

function writeLocal(session: Session | null): void {
  if (session) storage().setItem(SESSION_KEY, JSON.stringify(session));
  else storage().removeItem(SESSION_KEY);
}

function markStale(stale: boolean): void {
  tryStorage((items) => (stale ? items.setItem(STALE_KEY, "1") : items.removeItem(STALE_KEY)));
}

function keyringFailure(answer: KeyringAnswer): string {
  switch (answer.status) {
    case "locked":
      return "The keyring is locked.";
    case "unavailable":
      return `The keyring is not available: ${answer.reason}`;
    default:
      return `Unexpected keyring answer: ${answer.status}`;
  }
}

function notify(text: string): void {
  if (noticeListener) noticeListener(text);
  else unsaid = text;
}

/**
 * Hears, once per spell, that the keyring refuses this run's session; one listener (the
 * activity log). A notice made before it subscribed is told at once.
 */
export function onSessionNotice(listener: (text: string) => void): () => void {
  noticeListener = listener;
  if (unsaid !== null) listener(unsaid);
  unsaid = null;
  return () => {
    if (noticeListener === listener) noticeListener = null;
  };
}

function tellListeners(session: Session | null): void {
  // A listener that unsubscribes while being told must not skip the others.
  for (const listener of [...listeners]) listener(session);
}

function sameSession(a: Session | null, b: Session | null): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/** Runs keyring calls in the order they were asked for. */
function inTurn<T>(call: () => Promise<T>): Promise<T> {
  const turn = calls.then(call);
  calls = turn.catch(() => undefined);
  return turn;
}

/** One write of `session` (none removes the item); rejects with the keyring's refusal. */
async function writeKeyring(bridge: NativeBridge, session: Session | null, prompt: boolean) {
  const answer = session
    ? await bridge.secretStore(JSON.stringify(session), prompt)
    : await bridge.secretClear(prompt);
  if (answer.status !== (session ? "stored" : "cleared")) throw keyringFailure(answer);
}

/** The keyring holds this run's session: no clear-text copy, and its item is not stale. */
function kept(): void {
  unsaved = told = false;
  tryStorage((items) => items.removeItem(SESSION_KEY));
  markStale(false);
}

/**
 * Writes this run's session if the keyring does not hold it yet. A refusal keeps it in memory, a
 * clear-text copy that still serves as the fallback follows it, and the player is told once.
 */
function flush(prompt: boolean): Promise<void> {
  const bridge = keyring;
  if (!bridge || !unsaved) return Promise.resolve();
  if (queuedWrite) {
    queuedWrite.prompt ||= prompt;
    return calls.then(() => undefined);
  }
  const write = (queuedWrite = { prompt });
  return inTurn(async () => {
    queuedWrite = null;
    const target = current;
    if (!unsaved) return;
    try {
      await writeKeyring(bridge, target, write.prompt);
    } catch {
      if (current !== target) return;
      if (readLocal()) tryStorage(() => writeLocal(target));
      if (!told) notify(target ? NOT_SAVED : NOT_REMOVED);
      told = true;
      return;
    }
    if (current === target) kept();
  });
}

/** Makes `session` this run's session at once; the keyring follows when it accepts. */
function change(session: Session | null): Promise<void> {
  if (!keyring) {
    writeLocal(session);
    // An item another run left in a keyring is not this player's session any more.
    if (!session) markStale(true);
    tellListeners(session);
    return Promise.resolve();
  }
  current = session;
  unsaved = true;
  unread = rotate = false;
  // Until the keyring holds the change, its item is not this run's session: a restart (after a
  // crash, say) removes it rather than reading it. A signed-out player's clear-text copy goes now.
  markStale(true);
  if (!session) tryStorage((items) => items.removeItem(SESSION_KEY));
  tellListeners(session);
  return flush(true);
}

/**
 * Reads the session once, before the interface shows who is signed in. Never rejects: a keyring
 * that cannot be reached leaves the session in local storage, as without one. Listeners that
 * subscribe meanwhile are told what was read.
 */
export function initSessionStore(bridge: NativeBridge | null): Promise<void> {
  keyring = bridge;
  current = readLocal();
  unsaved = unread = rotate = told = false;
  calls = Promise.resolve();
  queuedWrite = refreshing = starting = unsaid = null;
  if (!bridge) return Promise.resolve();
  const start = readKeyring(bridge).finally(() => {
    if (starting === start) starting = null;
  });
  return (starting = start);
}

async function readKeyring(bridge: NativeBridge): Promise<void> {
  let stale = false;
  tryStorage((items) => (stale = items.getItem(STALE_KEY) !== null));
  let answer: KeyringAnswer | null;
  try {
    // An item the player signed out of (in a run without the keyring, or while it refused) is
    // removed before anything could read it.
    answer = await (stale ? bridge.secretClear() : bridge.secretLoad());
  } catch {
    // A keyring that is there but failing: nothing goes to local storage in its place.
    answer = null;
  }
  if (answer?.status === "unavailable") {
    keyring = null;
    return;
  }
  if (answer?.status === "cleared") markStale(false);
  const local = current;
  if (local === null && answer?.status === "found") current = parseSession(answer.secret);
  // Locked or failing: read again once it opens, unless it held a stale item, which is removed.
  unread = local === null && !stale && answer?.status !== "absent" && answer?.status !== "found";
  unsaved = local !== null || (stale && answer?.status !== "cleared");
  if (current) tellListeners(current);
  if (local === null) return;
  // A session from before the keyring moves into it, replacing its item; the clear-text copy
  // goes once it is there and serves this run until then. An unlock prompt may hold the move:
  // nothing waits for it but the keyring's later calls. Once moved, its tokens may linger in the
  // engine's storage files, which no page can scrub: replacing the pair makes them worthless.
  rotate = true;
  void flush(true)
    .then(() => (unsaved ? null : getAccessToken()))
    .catch(() => undefined);
}

/** Another look at an item the keyring refused at start, once it opens; never prompts. */
async function readAgain(bridge: NativeBridge): Promise<void> {
  const answer = await inTurn(() => bridge.secretLoad(false)).catch(() => null);
  // A sign-in or sign-out made meanwhile wins over what the keyring held.
  if (!unread || (answer?.status !== "found" && answer?.status !== "absent")) return;
  unread = false;
  current = answer.status === "found" ? parseSession(answer.secret) : null;
  if (current) tellListeners(current);
}

export function loadSession(): Session | null {
  return keyring ? current : readLocal();
}

/**
 * Makes the session this run's session (none signs out) and tells every listener; the keyring
 * follows when it accepts. Tokens the service issued are never thrown away because the keyring
 * refuses them: they serve this run, and the player is told once. Rejects only when local
 * storage, where no keyring is reached, refuses the write.
 */
export function saveSession(session: Session | null): Promise<void> {
  if (starting) return starting.then(() => saveSession(session));
  try {
    return change(session);
  } catch (error) {
    return Promise.reject(error);
  }
}

export function onSessionChange(listener: SessionListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

export function sessionFromServer(answer: unknown): Session | null {
  if (typeof answer !== "object" || answer === null) return null;
  const body = answer as Record<string, unknown>;
  if (
    !nonEmptyText(body.access_token) ||
    !nonEmptyText(body.refresh_token) ||
    !nonEmptyText(body.email) ||
    typeof body.expires_at !== "number"
  ) {
    return null;
  }
  return {
    accessToken: body.access_token,
    refreshToken: body.refresh_token,
    expiresAt: body.expires_at,
    email: body.email,
  };
}

/**
 * The access token for a pass, refreshed when it is about to expire. Each call is also the
 * keyring's next chance: a refused write is tried again, and an item it refused at start is
 * read again, both without prompts.
 */
export async function getAccessToken(): Promise<string | null> {
  await starting;
  if (keyring && unread) await readAgain(keyring);
  else void flush(false);
  for (;;) {
    const session = loadSession();
    if (!session) return null;
    const due = (rotate && !unsaved) || session.expiresAt * 1000 <= Date.now() + REFRESH_MARGIN_MS;
    if (!due) return session.accessToken;
    // One refresh at a time: a second one with the same refresh token would be refused.
    const renewed = await (refreshing ??= refresh(session).finally(() => (refreshing = null)));
    if (renewed !== undefined) return renewed;
  }
}

/**
 * The renewed access token, or null when the service refused and the session was cleared;
 * undefined when the player signed out, or in as someone else, meanwhile: the outcome belongs to
 * the session it started from and to no other. Rejects when the request cannot be sent, leaving
 * the session for the next try.
 */
async function refresh(session: Session): Promise<string | null | undefined> {
  const reply = await requestJson(REFRESH_PATH, {
    method: "POST",
    body: JSON.stringify({ refresh_token: session.refreshToken }),
  });
  if (!sameSession(loadSession(), session)) return undefined;
  const renewed = reply.ok ? sessionFromServer(reply.body) : null;
  // The service has replaced (or ended) the pair: never thrown away, whatever the keyring says.
  void change(renewed);
  return renewed ? renewed.accessToken : null;
}
