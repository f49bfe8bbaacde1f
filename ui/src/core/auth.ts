import { toBase64Url, encodeText } from "./bytes";
import { fetchService, openSitePage, requestJson } from "./service";
import { loadSession, saveSession, sessionFromServer, type Session } from "./session";

export interface AuthResult {
  ok: boolean;
  /** When `ok` is true; null while the account still has to be confirmed. */
  session?: Session | null;
  /** Only from the email flows, only when true. */
  needsConfirmation?: boolean;
  /** When `ok` is false: a message for the user, or "cancelled". */
  error?: string;
}

export const SIGN_IN_PATH = "/api/auth/sign-in";
export const SIGN_UP_PATH = "/api/auth/sign-up";
export const SIGN_OUT_PATH = "/api/auth/sign-out";
export const STEAM_START_PATH = "/api/auth/steam/device/start";
export const STEAM_POLL_PATH = "/api/auth/steam/device/poll";
export const STEAM_LOGIN_PAGE = "/api/steam/login?desktop=1";

export const STEAM_VERIFIER_BYTES = 32;
export const STEAM_POLL_INTERVAL_MS = 1_500;
export const STEAM_SLOW_DOWN_MS = 2_000;
export const STEAM_DEFAULT_LIFETIME_S = 600;
export const STEAM_MIN_LIFETIME_S = 30;

export const CANCELLED = "cancelled";
export const KEEP_FAILED = "Signed in, but the session could not be kept: ";

function member(body: unknown, name: string): unknown {
  return typeof body === "object" && body !== null
    ? (body as Record<string, unknown>)[name]
    : undefined;
}

/** The body's `error` text when it has one, else the fallback. */
function errorText(body: unknown, fallback: string): string {
  const error = member(body, "error");
  return typeof error === "string" ? error : fallback;
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

function jsonPost(body: Record<string, unknown>) {
  return { method: "POST", body: JSON.stringify(body) };
}

/** Stores a new session; a store that refuses it is the flow's failure, with its reason. */
async function keepSession(session: Session): Promise<AuthResult> {
  try {
    await saveSession(session);
  } catch (error) {
    return {
      ok: false,
      error: KEEP_FAILED + (error instanceof Error ? error.message : String(error)),
    };
  }
  return { ok: true, session };
}

export async function submitEmailAuth(
  path: string,
  email: string,
  password: string,
): Promise<AuthResult> {
  const reply = await requestJson(path, jsonPost({ email, password }));
  if (!reply.ok) return { ok: false, error: errorText(reply.body, "Request failed.") };
  if (member(reply.body, "needs_confirmation")) {
    return { ok: true, session: null, needsConfirmation: true };
  }
  const session = sessionFromServer(reply.body);
  if (session) return keepSession(session);
  return { ok: false, error: errorText(reply.body, "Invalid response from server.") };
}

export function signInWithEmail(email: string, password: string): Promise<AuthResult> {
  return submitEmailAuth(SIGN_IN_PATH, email, password);
}

export function signUpWithEmail(email: string, password: string): Promise<AuthResult> {
  return submitEmailAuth(SIGN_UP_PATH, email, password);
}

export function makeCodeVerifier(byteCount: number): string {
  const random = new Uint8Array(byteCount);
  crypto.getRandomValues(random);
  return toBase64Url(random);
}

export async function makeCodeChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", encodeText(verifier) as BufferSource);
  return toBase64Url(new Uint8Array(digest));
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("The operation was aborted.", "AbortError");
}

export function waitOrAbort(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    if (signal.aborted) {
      reject(abortReason(signal));
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortReason(signal));
    };
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

function loginLifetimeSeconds(expiresIn: unknown): number {
  // Anything but a usable number counts as absent.
  const given =
    typeof expiresIn === "number" && Number.isFinite(expiresIn)
      ? expiresIn
      : STEAM_DEFAULT_LIFETIME_S;
  return Math.max(STEAM_MIN_LIFETIME_S, given);
}

export async function signInWithSteam(
  signal: AbortSignal,
  onUserCode?: (userCode: string) => void,
): Promise<AuthResult> {
  const verifier = makeCodeVerifier(STEAM_VERIFIER_BYTES);
  const challenge = await makeCodeChallenge(verifier);

  const start = await requestJson(STEAM_START_PATH, jsonPost({ code_challenge: challenge }));
  const loginId = member(start.body, "login_id");
  const userCode = member(start.body, "user_code");
  if (!start.ok || !nonEmptyText(loginId) || !nonEmptyText(userCode)) {
    return { ok: false, error: errorText(start.body, "Could not start Steam login.") };
  }

  const deadline = Date.now() + loginLifetimeSeconds(member(start.body, "expires_in")) * 1000;
  onUserCode?.(userCode);
  await openSitePage(STEAM_LOGIN_PAGE);

  while (Date.now() < deadline) {
    if (signal.aborted) return { ok: false, error: CANCELLED };

    // Not tied to the signal: a poll that brings the tokens must not be thrown away.
    const poll = await requestJson(
      STEAM_POLL_PATH,
      jsonPost({ login_id: loginId, code_verifier: verifier }),
    );

    const pending = poll.status === 202 || Boolean(member(poll.body, "pending"));
    if (pending || poll.status === 429) {
      try {
        await waitOrAbort(pending ? STEAM_POLL_INTERVAL_MS : STEAM_SLOW_DOWN_MS, signal);
      } catch {
        return { ok: false, error: CANCELLED };
      }
      continue;
    }

    if (!poll.ok) return { ok: false, error: errorText(poll.body, "Steam sign-in failed.") };

    const session = sessionFromServer(poll.body);
    if (!session) return { ok: false, error: "Invalid response from server." };
    return keepSession(session);
  }

  return { ok: false, error: "Steam sign-in timed out. Try again." };
}

export async function signOut(): Promise<void> {
  const session = loadSession();
  if (session) {
    try {
      await fetchService(SIGN_OUT_PATH, {
        method: "POST",
        headers: { Authorization: "Bearer " + session.accessToken },
      });
    } catch {
      // Signing out locally must not depend on the service being reachable.
    }
  }
  await saveSession(null);
}
