import { createHash, randomBytes, timingSafeEqual } from "node:crypto";

/** An error that the app's error handler turns into `{ error }` with this status. */
export class HttpError extends Error {
  /**
   * @param {number} status
   * @param {string} message
   * @param {Record<string, unknown>} [extra] further members of the JSON answer
   */
  constructor(status, message, extra) {
    super(message);
    this.statusCode = status;
    this.extra = extra;
  }
}

/** @param {Buffer | string} data */
export function sha256Hex(data) {
  return createHash("sha256").update(data).digest("hex");
}

/** @param {Buffer | string} data */
export function sha256Base64Url(data) {
  return createHash("sha256").update(data).digest("base64url");
}

/** Opaque random token, base64url. */
export function randomToken(bytes = 32) {
  return randomBytes(bytes).toString("base64url");
}

/** Compares two texts without leaking where they differ. */
export function safeEqual(a, b) {
  const left = Buffer.from(String(a));
  const right = Buffer.from(String(b));
  // Compare digests so that differing lengths do not short-circuit.
  const same = timingSafeEqual(
    createHash("sha256").update(left).digest(),
    createHash("sha256").update(right).digest(),
  );
  return same && left.length === right.length;
}

/** @param {unknown} value */
export function isPlainObject(value) {
  return (
    typeof value === "object" && value !== null && !Array.isArray(value) && !Buffer.isBuffer(value)
  );
}

/**
 * The JSON body as an object, or a 400.
 * @param {unknown} body
 * @returns {Record<string, unknown>}
 */
export function jsonObject(body) {
  if (body === undefined || body === null || body === "") return {};
  if (!isPlainObject(body)) throw new HttpError(400, "Expected a JSON object.");
  return /** @type {Record<string, unknown>} */ (body);
}

/** @param {string | undefined} address */
export function isLoopbackAddress(address) {
  if (!address) return false;
  const plain = address.startsWith("::ffff:") ? address.slice(7) : address;
  return plain === "::1" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(plain);
}

/** @param {string} hostname without port */
export function isLoopbackHostname(hostname) {
  const host = hostname.toLowerCase();
  return host === "localhost" || host === "[::1]" || host === "::1" || isLoopbackAddress(host);
}

/** @param {string} text */
export function escapeHtml(text) {
  return String(text)
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;")
    .replaceAll("'", "&#39;");
}

/** @param {number} ms */
export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
