import { randomInt, randomUUID } from "node:crypto";
import { HttpError, safeEqual, sha256Base64Url } from "./util.js";

// No 0/O, 1/I/L or 5/S: the code is read off one screen and typed into another.
const CODE_ALPHABET = "ABCDEFGHJKMNPQRTUVWXYZ2346789";
const CHALLENGE_PATTERN = /^[A-Za-z0-9_-]{43}$/;
const VERIFIER_PATTERN = /^[A-Za-z0-9._~-]{43,128}$/;
const STEAM_ID_PATTERN = /^\d{1,20}$/;
export const DEFAULT_STEAM_ID = "76561198000000001";

/**
 * @typedef {object} SteamLogin
 * @property {string} loginId
 * @property {string} userCode "ABCD-EFGH"
 * @property {string} codeChallenge
 * @property {number} createdAt ms
 * @property {number} expiresAt ms
 * @property {number | null} lastPollAt ms of the last poll that was not told to slow down
 * @property {{ steamId: string, displayName: string | null, email: string } | null} approval
 * @property {boolean} used
 */

/** Accepts "abcd efgh", "ABCDEFGH" and "ABCD-EFGH". */
export function normaliseUserCode(input) {
  if (typeof input !== "string") return "";
  const plain = input.toUpperCase().replace(/[\s-]/g, "");
  return plain.length === 8 ? `${plain.slice(0, 4)}-${plain.slice(4)}` : plain;
}

function newUserCode() {
  let code = "";
  for (let i = 0; i < 8; i++) code += CODE_ALPHABET[randomInt(CODE_ALPHABET.length)];
  return `${code.slice(0, 4)}-${code.slice(4)}`;
}

export class SteamLogins {
  /**
   * @param {{
   *   now: () => number,
   *   config: import("./config.js").Config,
   *   accounts: import("./accounts.js").AccountStore,
   * }} deps
   */
  constructor({ now, config, accounts }) {
    this.now = now;
    this.config = config;
    this.accounts = accounts;
    /** @type {Map<string, SteamLogin>} */
    this.logins = new Map();
  }

  /** @param {unknown} codeChallenge */
  start(codeChallenge) {
    if (typeof codeChallenge !== "string" || !CHALLENGE_PATTERN.test(codeChallenge)) {
      throw new HttpError(400, "code_challenge is required (S256, base64url, 43 characters).");
    }
    this.#purge();
    let userCode;
    do userCode = newUserCode();
    while (this.#byUserCode(userCode));
    const ttl = this.config.steamLoginTtlSeconds;
    const login = {
      loginId: randomUUID(),
      userCode,
      codeChallenge,
      createdAt: this.now(),
      expiresAt: this.now() + ttl * 1000,
      lastPollAt: null,
      approval: null,
      used: false,
    };
    this.logins.set(login.loginId, login);
    return { login_id: login.loginId, user_code: userCode, expires_in: ttl };
  }

  /**
   * @param {unknown} loginId
   * @param {unknown} codeVerifier
   * @returns {{ status: number, body: object }}
   */
  poll(loginId, codeVerifier) {
    if (typeof loginId !== "string" || loginId === "") {
      throw new HttpError(400, "login_id is required.");
    }
    if (typeof codeVerifier !== "string" || codeVerifier === "") {
      throw new HttpError(400, "code_verifier is required.");
    }
    const login = this.logins.get(loginId);
    if (!login) throw new HttpError(404, "Unknown Steam login.");
    const now = this.now();
    if (login.used) throw new HttpError(410, "This Steam login was already used.");
    if (now >= login.expiresAt) throw new HttpError(410, "Steam login expired.");
    if (login.lastPollAt !== null && now - login.lastPollAt < this.config.steamPollIntervalMs) {
      throw new HttpError(429, "slow down");
    }
    login.lastPollAt = now;
    // Checked on every poll, so that a wrong verifier learns nothing about the login's state.
    const verified =
      VERIFIER_PATTERN.test(codeVerifier) &&
      safeEqual(sha256Base64Url(codeVerifier), login.codeChallenge);
    if (!verified) throw new HttpError(400, "Invalid code verifier.");
    if (!login.approval) return { status: 202, body: { pending: true } };
    login.used = true;
    return { status: 200, body: this.accounts.issueSession(login.approval.email) };
  }

  /**
   * Marks the login with this user code as approved by a Steam user.
   * @param {unknown} userCode
   * @param {{ steamId?: unknown, displayName?: unknown }} who
   */
  approve(userCode, { steamId, displayName } = {}) {
    const code = normaliseUserCode(userCode);
    if (!code) throw new HttpError(400, "Enter the code shown in the app.");
    const id =
      steamId === undefined || steamId === null || steamId === ""
        ? DEFAULT_STEAM_ID
        : String(steamId);
    if (!STEAM_ID_PATTERN.test(id)) throw new HttpError(400, "Steam id must be a number.");
    const trimmed = typeof displayName === "string" ? displayName.trim().slice(0, 64) : "";
    const name = trimmed || null;
    const login = this.#byUserCode(code);
    if (!login || login.used) {
      throw new HttpError(404, "This code is not valid. Check the code shown in the app.");
    }
    if (this.now() >= login.expiresAt) {
      throw new HttpError(410, "This code has expired. Start again in the app.");
    }
    if (login.approval) throw new HttpError(409, "This code was already approved.");
    const email = this.accounts.linkSteam(id, name);
    login.approval = { steamId: id, displayName: name, email };
    return { login_id: login.loginId, user_code: login.userCode, steam_id: id, email };
  }

  /** @param {string} code */
  #byUserCode(code) {
    for (const login of this.logins.values()) if (login.userCode === code) return login;
    return undefined;
  }

  // Expired logins stay long enough to answer 410, then go.
  #purge() {
    const cutoff = this.now() - this.config.steamLoginTtlSeconds * 1000;
    for (const [id, login] of this.logins) if (login.expiresAt < cutoff) this.logins.delete(id);
  }

  list() {
    const now = this.now();
    return [...this.logins.values()].map((l) => ({
      login_id: l.loginId,
      user_code: l.userCode,
      code_challenge: l.codeChallenge,
      created_at: l.createdAt,
      expires_at: l.expiresAt,
      state: l.used ? "used" : now >= l.expiresAt ? "expired" : l.approval ? "approved" : "pending",
      steam_id: l.approval?.steamId ?? null,
      email: l.approval?.email ?? null,
    }));
  }

  clear() {
    this.logins.clear();
  }
}
