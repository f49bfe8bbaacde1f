import { randomBytes, randomUUID, scrypt, timingSafeEqual } from "node:crypto";
import { HttpError, randomToken, sha256Hex } from "./util.js";

const SCRYPT = { N: 16384, r: 8, p: 1, keylen: 64 };
const MIN_PASSWORD = 6;
// Bounds the work one request can cause in scrypt.
const MAX_PASSWORD = 1024;
const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/**
 * @param {string} password
 * @param {Buffer} salt
 * @returns {Promise<Buffer>}
 */
function hashPassword(password, salt) {
  return new Promise((resolve, reject) => {
    const { N, r, p, keylen } = SCRYPT;
    scrypt(password, salt, keylen, { N, r, p }, (err, key) => (err ? reject(err) : resolve(key)));
  });
}

// Hashed for unknown emails so that a miss costs as much as a wrong password.
const DUMMY_SALT = randomBytes(16);

/**
 * @typedef {object} Account
 * @property {string} email lower case
 * @property {string | null} salt base64
 * @property {string | null} hash base64; null for Steam-linked accounts without a password
 * @property {boolean} confirmed
 * @property {string | null} confirmationToken
 * @property {string | null} steamId
 * @property {string | null} displayName
 * @property {number} createdAt ms
 *
 * @typedef {object} Session
 * @property {string} id
 * @property {string} email
 * @property {string} accessHash sha256 of the access token; tokens themselves are not kept
 * @property {string} refreshHash
 * @property {number} accessExpiresAt ms
 * @property {number} createdAt ms
 *
 * @typedef {{ access_token: string, refresh_token: string, expires_at: number, email: string }} TokenAnswer
 */

/**
 * @param {unknown} email
 * @returns {string}
 */
export function normaliseEmail(email) {
  if (typeof email !== "string" || email === "") throw new HttpError(400, "Email is required.");
  if (email.length > 254 || !EMAIL_PATTERN.test(email)) {
    throw new HttpError(400, "Enter a valid email address.");
  }
  return email.toLowerCase();
}

/** @param {unknown} password */
function checkPassword(password) {
  if (typeof password !== "string" || password === "") {
    throw new HttpError(400, "Password is required.");
  }
  if (password.length < MIN_PASSWORD) {
    throw new HttpError(400, `Password must be at least ${MIN_PASSWORD} characters.`);
  }
  if (password.length > MAX_PASSWORD) throw new HttpError(400, "Password is too long.");
  return password;
}

export class AccountStore {
  /**
   * @param {{ now: () => number, config: import("./config.js").Config, onChange: () => void }} deps
   */
  constructor({ now, config, onChange }) {
    this.now = now;
    this.config = config;
    this.onChange = onChange;
    /** @type {Map<string, Account>} */
    this.accounts = new Map();
    /** @type {Map<string, Session>} */
    this.sessions = new Map();
    /** @type {Map<string, string>} access hash → session id */
    this.byAccess = new Map();
    /** @type {Map<string, string>} refresh hash → session id */
    this.byRefresh = new Map();
  }

  /**
   * @param {unknown} email
   * @param {unknown} password
   * @returns {Promise<TokenAnswer | { needs_confirmation: true }>}
   */
  async signUp(email, password) {
    const address = normaliseEmail(email);
    const secret = checkPassword(password);
    if (this.accounts.has(address)) {
      throw new HttpError(409, "An account with this email already exists.");
    }
    const salt = randomBytes(16);
    const hash = await hashPassword(secret, salt);
    // Another sign-up may have won while scrypt ran.
    if (this.accounts.has(address)) {
      throw new HttpError(409, "An account with this email already exists.");
    }
    const confirmed = !this.config.confirmEmails;
    this.accounts.set(address, {
      email: address,
      salt: salt.toString("base64"),
      hash: hash.toString("base64"),
      confirmed,
      confirmationToken: confirmed ? null : randomToken(24),
      steamId: null,
      displayName: null,
      createdAt: this.now(),
    });
    if (!confirmed) {
      this.onChange();
      return { needs_confirmation: true };
    }
    return this.issueSession(address);
  }

  /**
   * @param {unknown} email
   * @param {unknown} password
   * @returns {Promise<TokenAnswer | { needs_confirmation: true }>}
   */
  async signIn(email, password) {
    if (
      typeof email !== "string" ||
      email === "" ||
      typeof password !== "string" ||
      password === ""
    ) {
      throw new HttpError(400, "Email and password are required.");
    }
    const account = this.accounts.get(email.toLowerCase());
    const secret = password.slice(0, MAX_PASSWORD + 1);
    if (!account || !account.hash || !account.salt) {
      await hashPassword(secret, DUMMY_SALT);
      throw new HttpError(401, "Invalid email or password.");
    }
    const expected = Buffer.from(account.hash, "base64");
    const actual = await hashPassword(secret, Buffer.from(account.salt, "base64"));
    if (actual.length !== expected.length || !timingSafeEqual(actual, expected)) {
      throw new HttpError(401, "Invalid email or password.");
    }
    if (!account.confirmed) return { needs_confirmation: true };
    return this.issueSession(account.email);
  }

  /**
   * A new session for the account.
   * @param {string} email
   * @returns {TokenAnswer}
   */
  issueSession(email) {
    const session = /** @type {Session} */ ({
      id: randomUUID(),
      email,
      accessHash: "",
      refreshHash: "",
      accessExpiresAt: 0,
      createdAt: this.now(),
    });
    this.sessions.set(session.id, session);
    return this.#rotate(session);
  }

  /**
   * Fresh tokens for the session; the previous pair stops working.
   * @param {Session} session
   * @returns {TokenAnswer}
   */
  #rotate(session) {
    this.byAccess.delete(session.accessHash);
    this.byRefresh.delete(session.refreshHash);
    const access = randomToken();
    const refresh = randomToken();
    session.accessHash = sha256Hex(access);
    session.refreshHash = sha256Hex(refresh);
    session.accessExpiresAt = this.now() + this.config.accessTokenTtlSeconds * 1000;
    this.byAccess.set(session.accessHash, session.id);
    this.byRefresh.set(session.refreshHash, session.id);
    this.onChange();
    return {
      access_token: access,
      refresh_token: refresh,
      expires_at: Math.floor(session.accessExpiresAt / 1000),
      email: session.email,
    };
  }

  /**
   * @param {unknown} refreshToken
   * @returns {TokenAnswer}
   */
  refresh(refreshToken) {
    if (typeof refreshToken !== "string" || refreshToken === "") {
      throw new HttpError(400, "refresh_token is required.");
    }
    const id = this.byRefresh.get(sha256Hex(refreshToken));
    const session = id && this.sessions.get(id);
    if (!session || !this.accounts.has(session.email)) {
      throw new HttpError(401, "Invalid or expired refresh token.");
    }
    return this.#rotate(session);
  }

  /**
   * The session of a bearer token, expired or not.
   * @param {string} accessToken
   */
  #sessionOf(accessToken) {
    const id = this.byAccess.get(sha256Hex(accessToken));
    return id ? this.sessions.get(id) : undefined;
  }

  /**
   * The account email for a valid, unexpired access token, or null.
   * @param {string} accessToken
   */
  authenticate(accessToken) {
    const session = this.#sessionOf(accessToken);
    if (!session || session.accessExpiresAt <= this.now()) return null;
    return this.accounts.has(session.email) ? session.email : null;
  }

  /**
   * Ends the session of the token; an expired access token still signs out.
   * @param {string} accessToken
   * @returns {boolean} whether a session was ended
   */
  signOut(accessToken) {
    const session = this.#sessionOf(accessToken);
    if (!session) return false;
    this.#drop(session);
    this.onChange();
    return true;
  }

  /** @param {Session} session */
  #drop(session) {
    this.byAccess.delete(session.accessHash);
    this.byRefresh.delete(session.refreshHash);
    this.sessions.delete(session.id);
  }

  /**
   * @param {unknown} token
   * @returns {string} the confirmed email
   */
  confirmByToken(token) {
    if (typeof token === "string" && token !== "") {
      for (const account of this.accounts.values()) {
        if (account.confirmationToken && account.confirmationToken === token) {
          return this.confirm(account.email);
        }
      }
    }
    throw new HttpError(400, "This confirmation link is invalid or has already been used.");
  }

  /**
   * @param {unknown} email
   * @returns {string}
   */
  confirm(email) {
    const account = typeof email === "string" ? this.accounts.get(email.toLowerCase()) : undefined;
    if (!account) throw new HttpError(404, "No account with this email.");
    account.confirmed = true;
    account.confirmationToken = null;
    this.onChange();
    return account.email;
  }

  /**
   * The account that a Steam id signs in to, created on first use.
   * @param {string} steamId
   * @param {string | null} displayName
   * @returns {string} email
   */
  linkSteam(steamId, displayName) {
    const email = this.config.steamEmail ?? `steam-${steamId}@steam.orvane.local`;
    const existing = this.accounts.get(email);
    if (existing) {
      existing.steamId = steamId;
      if (displayName) existing.displayName = displayName;
      // Signing in through Steam proves nothing about the email, but a linked account is usable.
      existing.confirmed = true;
      existing.confirmationToken = null;
    } else {
      this.accounts.set(email, {
        email,
        salt: null,
        hash: null,
        confirmed: true,
        confirmationToken: null,
        steamId,
        displayName,
        createdAt: this.now(),
      });
    }
    this.onChange();
    return email;
  }

  /**
   * Makes access tokens expired so that clients must refresh.
   * @param {string | null} email all accounts when null
   * @returns {number} sessions touched
   */
  expireAccessTokens(email) {
    let count = 0;
    for (const session of this.sessions.values()) {
      if (email && session.email !== email) continue;
      session.accessExpiresAt = Math.min(session.accessExpiresAt, this.now());
      count++;
    }
    if (count) this.onChange();
    return count;
  }

  /**
   * Ends sessions so that their refresh tokens are refused.
   * @param {string | null} email all accounts when null
   * @returns {number} sessions ended
   */
  revokeSessions(email) {
    let count = 0;
    for (const session of [...this.sessions.values()]) {
      if (email && session.email !== email) continue;
      this.#drop(session);
      count++;
    }
    if (count) this.onChange();
    return count;
  }

  /** @param {string} baseUrl for the confirmation links */
  list(baseUrl) {
    return [...this.accounts.values()].map((a) => ({
      email: a.email,
      confirmed: a.confirmed,
      confirmation_token: a.confirmationToken,
      confirmation_url: a.confirmationToken
        ? `${baseUrl}/auth/confirm?token=${encodeURIComponent(a.confirmationToken)}`
        : null,
      has_password: a.hash !== null,
      steam_id: a.steamId,
      display_name: a.displayName,
      created_at: a.createdAt,
      sessions: [...this.sessions.values()].filter((s) => s.email === a.email).length,
    }));
  }

  clear() {
    this.accounts.clear();
    this.sessions.clear();
    this.byAccess.clear();
    this.byRefresh.clear();
  }

  toJSON() {
    return { accounts: [...this.accounts.values()], sessions: [...this.sessions.values()] };
  }

  /** @param {{ accounts?: Account[], sessions?: Session[] }} data */
  load(data) {
    this.clear();
    for (const account of data.accounts ?? []) this.accounts.set(account.email, account);
    for (const session of data.sessions ?? []) {
      this.sessions.set(session.id, session);
      this.byAccess.set(session.accessHash, session.id);
      this.byRefresh.set(session.refreshHash, session.id);
    }
  }
}
