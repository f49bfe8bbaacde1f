import { HttpError, isPlainObject } from "./util.js";

const ACTIONS = new Set(["respond", "delay", "hang", "drop"]);

/**
 * @typedef {object} FaultRule
 * @property {number} id
 * @property {"respond" | "delay" | "hang" | "drop"} action
 * @property {string | null} path exact request path, query left out; null matches every path
 * @property {string | null} method
 * @property {number | null} remaining requests still to hit; null until cleared
 * @property {number | null} status
 * @property {unknown} body
 * @property {string | null} contentType
 * @property {Record<string, string>} headers
 * @property {number} delayMs
 * @property {number} dropAfterBytes
 * @property {number} hits
 */

/**
 * @param {unknown} value
 * @param {string} name
 * @param {number} min
 * @param {number} max
 */
function intField(value, name, min, max) {
  const n = /** @type {number} */ (value);
  if (!Number.isInteger(n) || n < min || n > max) {
    throw new HttpError(400, `${name} must be a whole number from ${min} to ${max}.`);
  }
  return n;
}

/**
 * Checks one rule as given to POST /__admin/faults or FAULTS.
 * @param {unknown} input
 * @param {number} id
 * @returns {FaultRule}
 */
export function parseRule(input, id) {
  if (!isPlainObject(input)) throw new HttpError(400, "A fault rule must be a JSON object.");
  const raw = /** @type {Record<string, any>} */ (input);
  const implied =
    raw.status !== undefined ? "respond" : raw.delay_ms !== undefined ? "delay" : null;
  const action = raw.action ?? implied;
  if (!ACTIONS.has(action)) {
    throw new HttpError(
      400,
      'action must be "respond", "delay", "hang" or "drop" (or give status or delay_ms).',
    );
  }
  const given = (v) => v !== undefined && v !== null;
  if (given(raw.path) && (typeof raw.path !== "string" || !raw.path.startsWith("/"))) {
    throw new HttpError(400, 'path must begin with "/".');
  }
  if (given(raw.method) && typeof raw.method !== "string") {
    throw new HttpError(400, "method must be a text.");
  }
  const times = raw.times === undefined ? 1 : intField(raw.times, "times", 0, 1_000_000);
  const headers = raw.headers ?? {};
  if (!isPlainObject(headers) || !Object.values(headers).every((v) => typeof v === "string")) {
    throw new HttpError(400, "headers must be an object of texts.");
  }
  if (raw.content_type !== undefined && typeof raw.content_type !== "string") {
    throw new HttpError(400, "content_type must be a text.");
  }
  const status = action === "respond" ? intField(raw.status, "status", 100, 599) : null;
  return {
    id,
    action,
    path: raw.path ?? null,
    method: raw.method ? raw.method.toUpperCase() : null,
    remaining: times === 0 ? null : times,
    status,
    body: raw.body,
    contentType: raw.content_type ?? null,
    headers,
    delayMs: raw.delay_ms === undefined ? 0 : intField(raw.delay_ms, "delay_ms", 0, 600_000),
    dropAfterBytes:
      raw.drop_after_bytes === undefined
        ? 0
        : intField(raw.drop_after_bytes, "drop_after_bytes", 0, 2 ** 40),
    hits: 0,
  };
}

export class FaultInjector {
  constructor() {
    /** @type {FaultRule[]} */
    this.rules = [];
    this.nextId = 1;
    /** @type {Set<import("node:net").Socket>} connections held open by "hang" rules */
    this.hung = new Set();
  }

  /**
   * @param {unknown} input one rule, an array of rules, or `{ faults: [...] }`
   * @returns {FaultRule[]} the added rules
   */
  add(input) {
    const list = Array.isArray(input)
      ? input
      : isPlainObject(input) && Array.isArray(/** @type {any} */ (input).faults)
        ? /** @type {any} */ (input).faults
        : [input];
    // All or nothing: a bad rule adds none of its siblings.
    const parsed = list.map((rule, i) => parseRule(rule, this.nextId + i));
    this.nextId += parsed.length;
    this.rules.push(...parsed);
    return parsed;
  }

  /**
   * The first rule that matches, counted as used.
   * @param {string} method
   * @param {string} path
   * @returns {FaultRule | null}
   */
  take(method, path) {
    const rule = this.rules.find(
      (r) => (r.path === null || r.path === path) && (r.method === null || r.method === method),
    );
    if (!rule) return null;
    rule.hits++;
    if (rule.remaining !== null && --rule.remaining === 0) {
      this.rules.splice(this.rules.indexOf(rule), 1);
    }
    return rule;
  }

  /** @param {import("node:net").Socket} socket */
  hold(socket) {
    this.hung.add(socket);
    socket.once("close", () => this.hung.delete(socket));
  }

  /** Closes every held connection. */
  release() {
    const count = this.hung.size;
    for (const socket of this.hung) socket.destroy();
    this.hung.clear();
    return count;
  }

  clear() {
    this.rules = [];
    return this.release();
  }

  list() {
    return this.rules.map(describe);
  }
}

/** @param {FaultRule} r */
export function describe(r) {
  return {
    id: r.id,
    action: r.action,
    path: r.path,
    method: r.method,
    remaining: r.remaining,
    status: r.status,
    body: r.body,
    content_type: r.contentType,
    headers: r.headers,
    delay_ms: r.delayMs,
    drop_after_bytes: r.dropAfterBytes,
    hits: r.hits,
  };
}
