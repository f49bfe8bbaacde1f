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

function storage(): Storage {
  return globalThis.localStorage;
}

export function loadSession(): Session | null {
  let parsed: unknown;
  try {
    const text = storage().getItem(SESSION_KEY);
    if (!text) return null;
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

export function saveSession(session: Session | null): void {
  if (session) storage().setItem(SESSION_KEY, JSON.stringify(session));
  else storage().removeItem(SESSION_KEY);
  // A listener that unsubscribes while being told must not skip the others.
  for (const listener of [...listeners]) listener(session);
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
  if (renewed) {
    saveSession(renewed);
    return renewed.accessToken;
  }
  saveSession(null);
  return null;
}
