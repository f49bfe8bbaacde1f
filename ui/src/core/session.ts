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
export const REFRESH_MARGIN_MS = 60_000;
export const REFRESH_PATH = "/api/auth/refresh";

const listeners = new Set<SessionListener>();

// Where the session is kept, decided once at start by initSessionStore. Until then, and wherever
// no keyring can be reached, it is the web view's local storage, read afresh at every load.
// With a keyring, the session read at start is kept in memory and every save writes through.
let keyring: NativeBridge | null = null;
let current: Session | null = null;
// Keyring writes run one after the other, so a later save always lands after an earlier one.
let writes: Promise<unknown> = Promise.resolve();

function storage(): Storage {
  return globalThis.localStorage;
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

/** The clear-text copy goes once the keyring holds the session (or its removal). */
function dropLocalCopy(): void {
  try {
    storage().removeItem(SESSION_KEY);
  } catch {
    // Left for the next write that the keyring accepts.
  }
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

async function writeKeyring(bridge: NativeBridge, session: Session | null): Promise<void> {
  const answer = session
    ? await bridge.secretStore(JSON.stringify(session))
    : await bridge.secretClear();
  if (answer.status !== (session ? "stored" : "cleared")) throw keyringFailure(answer);
  dropLocalCopy();
}

function tellListeners(session: Session | null): void {
  // A listener that unsubscribes while being told must not skip the others.
  for (const listener of [...listeners]) listener(session);
}

function sameSession(a: Session | null, b: Session | null): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/**
 * Reads the session once, before the interface shows who is signed in. Never rejects: a keyring
 * that cannot be reached leaves the session in local storage, as without one.
 */
export async function initSessionStore(bridge: NativeBridge | null): Promise<void> {
  keyring = null;
  current = null;
  writes = Promise.resolve();
  if (!bridge) return;

  let answer: KeyringAnswer | null;
  try {
    answer = await bridge.secretLoad();
  } catch {
    // A keyring that is there but failing: nothing goes to local storage in its place.
    answer = null;
  }
  if (answer?.status === "unavailable") return;

  keyring = bridge;
  const local = readLocal();
  if (answer?.status === "found") current = parseSession(answer.secret);
  if (local === null || answer === null || answer.status === "locked") {
    // Locked or failing: an older local session still serves this run and waits there until
    // the keyring takes a write.
    current ??= local;
    return;
  }
  // A session from before the keyring moves into it; the clear-text item goes once it is there.
  try {
    await writeKeyring(bridge, local);
  } catch {
    // Kept where it is; the next save that the keyring takes removes it.
  }
  current = local;
}

export function loadSession(): Session | null {
  return keyring ? current : readLocal();
}

/**
 * Stores the session (none signs out), then tells every listener. A write that fails rejects,
 * keeps the previous session and tells nobody.
 */
export function saveSession(session: Session | null): Promise<void> {
  return saveIf(() => true, session).then(() => undefined);
}

/** Stores `session` only if, when its turn comes, the stored session still passes `test`. */
function saveIf(test: (stored: Session | null) => boolean, session: Session | null) {
  const bridge = keyring;
  if (!bridge) {
    try {
      if (!test(readLocal())) return Promise.resolve(false);
      writeLocal(session);
    } catch (error) {
      return Promise.reject(error);
    }
    tellListeners(session);
    return Promise.resolve(true);
  }
  const turn = writes.then(async () => {
    if (!test(current)) return false;
    await writeKeyring(bridge, session);
    current = session;
    tellListeners(session);
    return true;
  });
  writes = turn.catch(() => undefined);
  return turn;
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

export async function getAccessToken(): Promise<string | null> {
  const session = loadSession();
  if (!session) return null;
  if (session.expiresAt * 1000 > Date.now() + REFRESH_MARGIN_MS) return session.accessToken;

  // A refresh that cannot be sent rejects here and leaves the session for the next try.
  const reply = await requestJson(REFRESH_PATH, {
    method: "POST",
    body: JSON.stringify({ refresh_token: session.refreshToken }),
  });
  const renewed = reply.ok ? sessionFromServer(reply.body) : null;
  // The user may have signed out, or in as someone else, while the refresh was under way: its
  // outcome belongs to the session it started from and to no other.
  const applied = await saveIf((stored) => sameSession(stored, session), renewed);
  if (!applied) return getAccessToken();
  return renewed ? renewed.accessToken : null;
}
