import Fastify from "fastify";
import multipart from "@fastify/multipart";
import { AccountStore, normaliseEmail } from "./accounts.js";
import { RUNTIME_SETTINGS, resolveConfig } from "./config.js";
import { FaultInjector, describe } from "./faults.js";
import {
  PAGE_HEADERS,
  confirmPage,
  resetPasswordPage,
  steamApprovedPage,
  steamLoginPage,
} from "./pages.js";
import { ReplayStore } from "./replays.js";
import { RequestLog, redactBody } from "./request-log.js";
import { loadState, saveState } from "./state.js";
import { DEFAULT_STEAM_ID, SteamLogins } from "./steam.js";
import {
  HttpError,
  isLoopbackAddress,
  isLoopbackHostname,
  jsonObject,
  sha256Hex,
  sleep,
} from "./util.js";

// JSON and form bodies are small; uploads have their own limit.
const BODY_LIMIT = 1024 * 1024;
const MAX_UPLOAD_PARTS = 16;
const ADMIN_PREFIX = "/__admin";

/**
 * @typedef {object} ServerOptions
 * @property {() => number} [now] clock in ms; tests move it to expire tokens and logins
 * @property {NodeJS.ProcessEnv} [env] read instead of process.env
 * @property {(line: string) => void} [log] one line per request; stdout by default
 */

/**
 * @typedef {object} RequestState
 * @property {string} path
 * @property {boolean} admin
 * @property {import("./request-log.js").LogEntry | null} entry
 * @property {number} delayMs
 */

/** @param {import("fastify").FastifyRequest} request */
function state(request) {
  return /** @type {RequestState} */ (/** @type {any} */ (request).orvane);
}

/**
 * The bearer token of the request: undefined without an Authorization header,
 * null when the header is there but is not a usable bearer token.
 * @param {import("fastify").FastifyRequest} request
 */
function bearerToken(request) {
  const header = request.headers.authorization;
  if (header === undefined) return undefined;
  const match = /^Bearer +(\S+)\s*$/i.exec(header);
  return match ? match[1] : null;
}

/**
 * Reads and discards the rest of the request body.
 * @param {import("node:http").IncomingMessage} raw
 */
function drain(raw) {
  return new Promise((resolve) => {
    if (raw.readableEnded || raw.destroyed) return resolve(undefined);
    raw.once("end", resolve);
    raw.once("error", resolve);
    raw.once("close", resolve);
    raw.resume();
  });
}

/** Origins allowed to call /api/ from a browser: loopback pages and the configured ones. */
function corsAllowed(origin, config) {
  if (config.corsOrigins.includes(origin)) return true;
  try {
    const url = new URL(origin);
    return (
      (url.protocol === "http:" || url.protocol === "https:") && isLoopbackHostname(url.hostname)
    );
  } catch {
    return false;
  }
}

/** A Host header naming this machine by a loopback name, with or without a port. */
const LOOPBACK_HOST = /^(?:127\.0\.0\.1|localhost|\[::1\])(?::\d{1,5})?$/i;
const LOOPBACK_NAMES = new Set(["127.0.0.1", "localhost", "[::1]"]);

/** An Origin header that is exactly the origin of an http(s) page on a loopback name. */
function isLoopbackOrigin(origin) {
  try {
    const url = new URL(origin);
    return (
      (url.protocol === "http:" || url.protocol === "https:") &&
      LOOPBACK_NAMES.has(url.hostname) &&
      url.origin === origin.toLowerCase()
    );
  } catch {
    return false;
  }
}

/**
 * The admin API is for the machine it runs on: loopback peer, loopback Host (no DNS rebinding)
 * and no Origin other than a loopback page's (no cross-site posts from a browser).
 * @param {import("fastify").FastifyRequest} request
 */
function checkAdminAccess(request) {
  const origin = request.headers.origin;
  if (
    !isLoopbackAddress(request.socket.remoteAddress) ||
    !LOOPBACK_HOST.test(request.headers.host ?? "") ||
    (origin !== undefined && !isLoopbackOrigin(origin))
  ) {
    throw new HttpError(403, "The admin API answers local requests only.");
  }
}

/**
 * Whether the route the router matched is an admin route. The router decodes the path
 * ("/%5F%5Fadmin" reaches "/__admin"), so the raw URL cannot tell.
 * @param {import("fastify").FastifyRequest} request
 */
function isAdminRoute(request) {
  const route = request.routeOptions.url;
  return route !== undefined && (route === ADMIN_PREFIX || route.startsWith(`${ADMIN_PREFIX}/`));
}

/** @param {import("./config.js").Config} config */
function describeConfig(config) {
  return {
    access_token_ttl_seconds: config.accessTokenTtlSeconds,
    confirm_emails: config.confirmEmails,
    steam_login_ttl_seconds: config.steamLoginTtlSeconds,
    steam_poll_interval_ms: config.steamPollIntervalMs,
    steam_email: config.steamEmail,
    max_upload_bytes: config.maxUploadBytes,
    state_file: config.stateFile,
    cors_origins: config.corsOrigins,
  };
}

/**
 * Checks every setting before changing any.
 * @param {import("./config.js").Config} config
 * @param {Record<string, unknown>} changes
 */
function applySettings(config, changes) {
  const settings = /** @type {Record<string, { key: string, type: string, min?: number }>} */ ({
    ...RUNTIME_SETTINGS,
    max_upload_bytes: { key: "maxUploadBytes", type: "int", min: 1 },
  });
  /** @type {Array<[string, unknown]>} */
  const updates = [];
  for (const [name, given] of Object.entries(changes)) {
    let value = given;
    const setting = settings[name];
    if (!setting) throw new HttpError(400, `Unknown setting "${name}".`);
    if (setting.type === "int") {
      if (!Number.isInteger(value) || /** @type {number} */ (value) < (setting.min ?? 0)) {
        throw new HttpError(400, `${name} must be a whole number of at least ${setting.min ?? 0}.`);
      }
    } else if (setting.type === "bool") {
      if (typeof value !== "boolean") throw new HttpError(400, `${name} must be true or false.`);
    } else if (value !== null) {
      value = normaliseEmail(value);
    }
    updates.push([setting.key, value]);
  }
  for (const [key, value] of updates) /** @type {any} */ (config)[key] = value;
}

/**
 * @param {Partial<import("./config.js").Config> & ServerOptions} [options] override the environment
 */
export function buildServer(options = {}) {
  const now = options.now ?? Date.now;
  const env = options.env ?? process.env;
  const print = options.log ?? ((line) => process.stdout.write(`${line}\n`));
  const config = resolveConfig(options, env);
  const initialConfig = { ...config };

  let loading = false;
  const persist = () => {
    if (!config.stateFile || loading) return;
    saveState(config.stateFile, { accounts: accounts.toJSON(), replays: replays.toJSON() });
  };
  const accounts = new AccountStore({ now, config, onChange: persist });
  const steam = new SteamLogins({ now, config, accounts });
  const replays = new ReplayStore({ now, onChange: persist });
  const faults = new FaultInjector();
  const requests = new RequestLog({ now });

  if (config.stateFile) {
    const saved = loadState(config.stateFile);
    if (saved) {
      loading = true;
      try {
        accounts.load(/** @type {any} */ (saved).accounts ?? {});
        replays.load(/** @type {any} */ (saved).replays ?? {});
      } finally {
        loading = false;
      }
    }
  }
  if (config.faults.length) faults.add(config.faults);

  const app = Fastify({
    logger: false,
    bodyLimit: BODY_LIMIT,
    // Close keeps no test waiting on a connection that a client left open.
    forceCloseConnections: true,
  });

  app.decorate("orvane", { config, accounts, steam, replays, faults, requests });
  app.decorateRequest("orvane", null);

  // --- body parsing ---------------------------------------------------------

  // An empty JSON body (sign-out sends none) is no body at all, not an error.
  const defaultJson = app.getDefaultJsonParser("error", "error");
  app.removeContentTypeParser("application/json");
  app.addContentTypeParser("application/json", { parseAs: "string" }, (request, body, done) => {
    if (/** @type {string} */ (body).trim() === "") return done(null, undefined);
    defaultJson(request, body, done);
  });
  app.addContentTypeParser(
    "application/x-www-form-urlencoded",
    { parseAs: "string" },
    (_request, body, done) => {
      done(null, Object.fromEntries(new URLSearchParams(/** @type {string} */ (body))));
    },
  );
  app.addContentTypeParser("*", { parseAs: "buffer" }, (_request, body, done) => {
    if (/** @type {Buffer} */ (body).length === 0) return done(null, undefined);
    done(new HttpError(415, "Unsupported content type."));
  });
  app.register(multipart, { limits: { fileSize: config.maxUploadBytes } });

  // --- hooks: admin guard, request log, faults, CORS -------------------------

  app.addHook("onRequest", async (request, reply) => {
    const path = request.url.split("?")[0];
    const admin = isAdminRoute(request);
    /** @type {RequestState} */
    const st = { path, admin, entry: null, delayMs: 0 };
    /** @type {any} */ (request).orvane = st;
    if (admin) {
      checkAdminAccess(request);
      return;
    }

    st.entry = requests.open({
      method: request.method,
      url: request.url,
      path,
      headers: request.headers,
    });

    const origin = request.headers.origin;
    if (origin && path.startsWith("/api/") && corsAllowed(origin, config)) {
      reply.header("access-control-allow-origin", origin);
      reply.header("vary", "Origin");
    }

    // Preflights are the browser's business, not the client's: never faulted.
    if (request.method === "OPTIONS") return;
    const rule = faults.take(request.method, path);
    if (!rule) return;
    const entry = st.entry;
    entry.fault = rule.id;
    const tag = `(fault #${rule.id})`;

    if (rule.action === "delay") {
      st.delayMs = rule.delayMs;
      return;
    }
    if (rule.action === "hang") {
      reply.hijack();
      entry.outcome = "hang";
      faults.hold(request.raw.socket);
      // Take the whole body so the client sits waiting for an answer that never comes.
      request.raw.resume();
      print(`${request.method} ${path} hang ${tag}`);
      return reply;
    }
    if (rule.action === "drop") {
      reply.hijack();
      entry.outcome = "dropped";
      entry.bytes_received = 0;
      const socket = request.raw.socket;
      let cut = false;
      const cutNow = () => {
        if (cut) return;
        cut = true;
        print(`${request.method} ${path} dropped after ${entry.bytes_received} bytes ${tag}`);
        socket.destroy();
      };
      if (rule.dropAfterBytes === 0) {
        cutNow();
      } else {
        request.raw.on("data", (chunk) => {
          entry.bytes_received = /** @type {number} */ (entry.bytes_received) + chunk.length;
          if (/** @type {number} */ (entry.bytes_received) >= rule.dropAfterBytes) cutNow();
        });
        request.raw.once("end", cutNow);
      }
      return reply;
    }

    // respond: read the body first, so that the client sees the answer and not a reset.
    await drain(request.raw);
    if (rule.delayMs) await sleep(rule.delayMs);
    reply.code(/** @type {number} */ (rule.status)).headers(rule.headers);
    if (rule.body === undefined) {
      reply.send();
    } else if (typeof rule.body === "string") {
      reply.type(rule.contentType ?? "text/plain; charset=utf-8").send(rule.body);
    } else {
      reply
        .type(rule.contentType ?? "application/json; charset=utf-8")
        .send(JSON.stringify(rule.body));
    }
    return reply;
  });

  app.addHook("preHandler", async (request) => {
    const entry = state(request)?.entry;
    if (entry && request.body !== undefined && !Buffer.isBuffer(request.body)) {
      entry.body = redactBody(request.body);
    }
  });

  app.addHook("onSend", async (request) => {
    const st = state(request);
    if (st?.delayMs) await sleep(st.delayMs);
  });

  app.addHook("onResponse", async (request, reply) => {
    const st = state(request);
    if (!st) return;
    if (st.entry) {
      st.entry.status = reply.statusCode;
      st.entry.outcome = "answered";
    }
    const tag = st.entry?.fault ? ` (fault #${st.entry.fault})` : "";
    print(`${request.method} ${st.path} ${reply.statusCode}${tag}`);
  });

  app.addHook("onRequestAbort", async (request) => {
    const st = state(request);
    if (st?.entry && st.entry.outcome === null) {
      st.entry.outcome = "aborted";
      print(`${request.method} ${st.path} aborted by client`);
    }
  });

  app.addHook("preClose", async () => {
    faults.release();
  });

  // --- errors ---------------------------------------------------------------

  app.setErrorHandler((error, request, reply) => {
    const err = /** @type {any} */ (error);
    let status = Number.isInteger(err.statusCode) && err.statusCode >= 400 ? err.statusCode : 500;
    let message;
    if (err instanceof HttpError) message = err.message;
    else if (err.code === "FST_REQ_FILE_TOO_LARGE") message = "Replay file is too large.";
    else if (err.code === "FST_PARTS_LIMIT" || err.code === "FST_FILES_LIMIT") {
      status = 400;
      message = "Too many parts in the upload.";
    } else if (status === 415) message = "Unsupported content type.";
    else if (status === 413) message = "Request body is too large.";
    else if (err.code === "FST_ERR_CTP_INVALID_JSON_BODY" || err instanceof SyntaxError) {
      message = "Malformed JSON body.";
    } else if (status < 500) message = err.message;
    else {
      message = "Internal server error.";
      process.stderr.write(
        `error in ${request.method} ${state(request)?.path}: ${err.stack ?? err}\n`,
      );
    }
    reply.code(status).send({ error: message, ...(err instanceof HttpError ? err.extra : {}) });
  });

  app.setNotFoundHandler((_request, reply) => {
    reply.code(404).send({ error: "Not found." });
  });

  // --- accounts and tokens --------------------------------------------------

  app.post("/api/auth/sign-up", async (request) => {
    const body = jsonObject(request.body);
    return accounts.signUp(body.email, body.password);
  });

  app.post("/api/auth/sign-in", async (request) => {
    const body = jsonObject(request.body);
    return accounts.signIn(body.email, body.password);
  });

  app.post("/api/auth/refresh", async (request) => {
    return accounts.refresh(jsonObject(request.body).refresh_token);
  });

  app.post("/api/auth/sign-out", async (request, reply) => {
    const token = bearerToken(request);
    if (!token) throw new HttpError(401, "Missing bearer token.");
    if (!accounts.signOut(token)) throw new HttpError(401, "Invalid or expired token.");
    reply.code(204).send();
  });

  // --- Steam device sign-in -------------------------------------------------

  app.post("/api/auth/steam/device/start", async (request) => {
    return steam.start(jsonObject(request.body).code_challenge);
  });

  app.post("/api/auth/steam/device/poll", async (request, reply) => {
    const body = jsonObject(request.body);
    const result = steam.poll(body.login_id, body.code_verifier);
    reply.code(result.status);
    return result.body;
  });

  app.get("/api/steam/login", async (request, reply) => {
    const query = /** @type {Record<string, string>} */ (request.query);
    reply.headers(PAGE_HEADERS);
    return steamLoginPage({
      steamId: DEFAULT_STEAM_ID,
      userCode: query.user_code ?? "",
      desktop: query.desktop === "1",
    });
  });

  app.post("/api/steam/login", async (request, reply) => {
    const form = /** @type {Record<string, string>} */ (jsonObject(request.body));
    reply.headers(PAGE_HEADERS);
    try {
      const approved = steam.approve(form.user_code, {
        steamId: form.steam_id,
        displayName: form.display_name,
      });
      return steamApprovedPage(approved.email);
    } catch (err) {
      if (!(err instanceof HttpError)) throw err;
      reply.code(err.statusCode);
      return steamLoginPage({
        error: err.message,
        userCode: form.user_code ?? "",
        steamId: form.steam_id || DEFAULT_STEAM_ID,
        displayName: form.display_name ?? "",
        desktop: form.desktop === "1",
      });
    }
  });

  // --- pages ----------------------------------------------------------------

  app.get("/auth/confirm", async (request, reply) => {
    const { token } = /** @type {Record<string, string>} */ (request.query);
    reply.headers(PAGE_HEADERS);
    try {
      return confirmPage({ email: accounts.confirmByToken(token) });
    } catch (err) {
      if (!(err instanceof HttpError)) throw err;
      reply.code(err.statusCode);
      return confirmPage({ error: err.message });
    }
  });

  app.get("/auth/reset-password", async (_request, reply) => {
    reply.headers(PAGE_HEADERS);
    return resetPasswordPage({ sent: false });
  });

  app.post("/auth/reset-password", async (_request, reply) => {
    reply.headers(PAGE_HEADERS);
    return resetPasswordPage({ sent: true });
  });

  // --- uploads --------------------------------------------------------------

  app.post("/api/process-replay", async (request) => {
    if (!request.isMultipart()) {
      throw new HttpError(400, 'Expected multipart/form-data with one file part named "file".');
    }
    const entry = /** @type {import("./request-log.js").LogEntry} */ (state(request).entry);
    /** @type {import("./request-log.js").UploadPart[]} */
    const parts = [];
    entry.parts = parts;
    /** @type {{ bytes: Buffer, fileName: string, contentType: string } | null} */
    let file = null;
    try {
      const limits = { fileSize: config.maxUploadBytes, parts: MAX_UPLOAD_PARTS };
      for await (const part of request.parts({ limits })) {
        if (part.type === "file") {
          const bytes = await part.toBuffer();
          parts.push({
            name: part.fieldname,
            file_name: part.filename,
            content_type: part.mimetype,
            size: bytes.length,
            sha256: sha256Hex(bytes),
          });
          if (part.fieldname === "file") {
            file = { bytes, fileName: part.filename, contentType: part.mimetype };
          }
        } else {
          const value = Buffer.from(String(part.value));
          parts.push({
            name: part.fieldname,
            file_name: null,
            content_type: part.mimetype,
            size: value.length,
            sha256: sha256Hex(value),
          });
        }
      }
    } catch (err) {
      if (/** @type {any} */ (err).statusCode) throw err;
      throw new HttpError(400, "Malformed multipart body.");
    }
    if (!file || parts.length !== 1) {
      throw new HttpError(400, 'Expected exactly one file part named "file".');
    }

    const token = bearerToken(request);
    let email = null;
    if (token !== undefined) {
      email = token ? accounts.authenticate(token) : null;
      if (!email) throw new HttpError(401, "Invalid or expired token.");
    }
    return replays.process({ ...file, email });
  });

  // --- CORS preflight -------------------------------------------------------

  app.options("/api/*", async (request, reply) => {
    const origin = request.headers.origin;
    if (origin && corsAllowed(origin, config)) {
      reply.headers({
        "access-control-allow-methods": "GET, POST, OPTIONS",
        "access-control-allow-headers": "authorization, content-type",
        "access-control-max-age": "600",
      });
    }
    reply.code(204).send();
  });

  // --- admin API ------------------------------------------------------------

  const baseUrl = (request) => `${request.protocol}://${request.headers.host}`;
  const emailFilter = (body) => {
    if (body.email === undefined || body.email === null) return null;
    if (typeof body.email !== "string") throw new HttpError(400, "email must be a text.");
    return body.email.toLowerCase();
  };

  app.get(`${ADMIN_PREFIX}/requests`, async (request) => {
    const query = /** @type {Record<string, string>} */ (request.query);
    return { requests: requests.list({ path: query.path, method: query.method }) };
  });

  app.delete(`${ADMIN_PREFIX}/requests`, async (_request, reply) => {
    requests.clear();
    reply.code(204).send();
  });

  app.get(`${ADMIN_PREFIX}/replays`, async () => ({ replays: replays.list() }));

  app.get(`${ADMIN_PREFIX}/replays/:sha256`, async (request, reply) => {
    const { sha256 } = /** @type {{ sha256: string }} */ (request.params);
    const bytes = replays.content(sha256.toLowerCase());
    if (!bytes) throw new HttpError(404, "No bytes kept for this replay.");
    reply.type("application/octet-stream");
    return bytes;
  });

  app.get(`${ADMIN_PREFIX}/accounts`, async (request) => ({
    accounts: accounts.list(baseUrl(request)),
  }));

  app.post(`${ADMIN_PREFIX}/confirm`, async (request) => {
    const email = accounts.confirm(jsonObject(request.body).email);
    return { email, confirmed: true };
  });

  app.get(`${ADMIN_PREFIX}/steam/logins`, async () => ({ logins: steam.list() }));

  app.post(`${ADMIN_PREFIX}/steam/approve`, async (request) => {
    const body = jsonObject(request.body);
    return steam.approve(body.user_code, {
      steamId: body.steam_id,
      displayName: body.display_name,
    });
  });

  app.get(`${ADMIN_PREFIX}/faults`, async () => ({ faults: faults.list() }));

  app.post(`${ADMIN_PREFIX}/faults`, async (request, reply) => {
    const added = faults.add(request.body);
    reply.code(201);
    return { faults: added.map(describe) };
  });

  app.delete(`${ADMIN_PREFIX}/faults`, async () => ({ released: faults.clear() }));

  app.post(`${ADMIN_PREFIX}/tokens/expire`, async (request) => ({
    sessions: accounts.expireAccessTokens(emailFilter(jsonObject(request.body))),
  }));

  app.post(`${ADMIN_PREFIX}/sessions/revoke`, async (request) => ({
    sessions: accounts.revokeSessions(emailFilter(jsonObject(request.body))),
  }));

  app.get(`${ADMIN_PREFIX}/config`, async () => ({ config: describeConfig(config) }));

  app.post(`${ADMIN_PREFIX}/config`, async (request) => {
    applySettings(config, jsonObject(request.body));
    return { config: describeConfig(config) };
  });

  app.post(`${ADMIN_PREFIX}/reset`, async () => {
    Object.assign(config, initialConfig);
    accounts.clear();
    replays.clear();
    steam.clear();
    faults.clear();
    requests.clear();
    persist();
    return { reset: true };
  });

  return app;
}
