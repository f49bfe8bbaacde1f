// The substitute service's admin API, as the journeys use it.
import { setTimeout as sleep } from "node:timers/promises";

export const SERVICE = "http://127.0.0.1:3000";
export const UPLOAD_PATH = "/api/process-replay";

async function admin(method, path, body) {
  const response = await fetch(`${SERVICE}/__admin${path}`, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`admin ${method} ${path}: ${response.status} ${text}`);
  return text === "" ? null : JSON.parse(text);
}

export const service = {
  reset: () => admin("POST", "/reset"),
  /** Requests the service saw, oldest first; `path` narrows them down. */
  requests: async (path) =>
    (await admin("GET", path ? `/requests?path=${encodeURIComponent(path)}` : "/requests"))
      .requests,
  uploads: () => service.requests(UPLOAD_PATH),
  /** Replays the service accepted (imported, merged or skipped), in arrival order. */
  replays: async () => (await admin("GET", "/replays")).replays,
  accounts: async () => (await admin("GET", "/accounts")).accounts,
  faults: (rules) => admin("POST", "/faults", rules),
  clearFaults: () => admin("DELETE", "/faults"),
  config: (values) => admin("POST", "/config", values),
  confirm: (email) => admin("POST", "/confirm", { email }),
  steamLogins: async () => (await admin("GET", "/steam/logins")).logins,
  approveSteam: (body) => admin("POST", "/steam/approve", body),
  expireTokens: (email) => admin("POST", "/tokens/expire", email ? { email } : {}),
  revokeSessions: (email) => admin("POST", "/sessions/revoke", email ? { email } : {}),
};

/** Polls `probe` until it answers something truthy; fails with `what` and the last answer. */
export async function waitFor(probe, { timeout = 30000, interval = 250, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > end) {
      throw new Error(
        `timed out after ${timeout} ms waiting for ${what}; last: ${JSON.stringify(last)}`,
      );
    }
    await sleep(interval);
  }
}

/** Uploads whose multipart body reached the service's handler, by file name. */
export function uploadNames(requests) {
  return requests.map((r) => r.parts?.[0]?.file_name ?? null);
}
