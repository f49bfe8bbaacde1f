import { isPlainObject } from "./util.js";

const SECRET_FIELDS = new Set(["password"]);

/**
 * @typedef {object} UploadPart
 * @property {string} name
 * @property {string | null} file_name null for a plain field
 * @property {string | null} content_type
 * @property {number} size
 * @property {string} sha256
 *
 * @typedef {object} LogEntry
 * @property {number} id
 * @property {number} at ms
 * @property {string} method
 * @property {string} url
 * @property {string} path
 * @property {Record<string, string | string[] | undefined>} headers as received, tokens included
 * @property {unknown} [body] parsed JSON or form body, passwords replaced
 * @property {UploadPart[]} [parts] multipart uploads only
 * @property {number | null} status null while open, and for connections never answered
 * @property {"answered" | "hang" | "dropped" | "aborted" | null} outcome
 * @property {number | null} fault id of the fault rule that took the request
 * @property {number} [bytes_received] for dropped connections
 */

/** Copy of a request body with passwords masked. */
export function redactBody(body) {
  if (!isPlainObject(body)) return body;
  return Object.fromEntries(
    Object.entries(body).map(([k, v]) => [k, SECRET_FIELDS.has(k) ? "<redacted>" : v]),
  );
}

export class RequestLog {
  /** @param {{ now: () => number, limit?: number }} deps */
  constructor({ now, limit = 2000 }) {
    this.now = now;
    this.limit = limit;
    /** @type {LogEntry[]} */
    this.entries = [];
    this.nextId = 1;
  }

  /**
   * @param {{ method: string, url: string, path: string, headers: LogEntry["headers"] }} request
   * @returns {LogEntry}
   */
  open({ method, url, path, headers }) {
    /** @type {LogEntry} */
    const entry = {
      id: this.nextId++,
      at: this.now(),
      method,
      url,
      path,
      headers: { ...headers },
      status: null,
      outcome: null,
      fault: null,
    };
    this.entries.push(entry);
    // Oldest go first so that a long run does not grow without bound.
    if (this.entries.length > this.limit) this.entries.splice(0, this.entries.length - this.limit);
    return entry;
  }

  /** @param {{ path?: string, method?: string }} [filter] */
  list(filter = {}) {
    return this.entries.filter(
      (e) =>
        (!filter.path || e.path === filter.path) &&
        (!filter.method || e.method === filter.method.toUpperCase()),
    );
  }

  clear() {
    this.entries = [];
  }
}
