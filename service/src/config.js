/**
 * @typedef {object} Config
 * @property {number} accessTokenTtlSeconds
 * @property {boolean} confirmEmails
 * @property {number} steamLoginTtlSeconds
 * @property {number} steamPollIntervalMs
 * @property {string | null} steamEmail account that every Steam sign-in is linked to, if set
 * @property {string | null} stateFile
 * @property {number} maxUploadBytes
 * @property {string[]} corsOrigins extra origins allowed to call /api/ from a browser
 * @property {unknown[]} faults fault rules active at start
 */

export const DEFAULTS = Object.freeze({
  accessTokenTtlSeconds: 3600,
  confirmEmails: true,
  steamLoginTtlSeconds: 600,
  steamPollIntervalMs: 1000,
  steamEmail: null,
  stateFile: null,
  maxUploadBytes: 64 * 1024 * 1024,
  corsOrigins: [],
  faults: [],
});

/** Settings that POST /__admin/config may change, by their JSON name. */
export const RUNTIME_SETTINGS = Object.freeze({
  access_token_ttl_seconds: { key: "accessTokenTtlSeconds", type: "int", min: 0 },
  confirm_emails: { key: "confirmEmails", type: "bool" },
  steam_login_ttl_seconds: { key: "steamLoginTtlSeconds", type: "int", min: 1 },
  steam_poll_interval_ms: { key: "steamPollIntervalMs", type: "int", min: 0 },
  steam_email: { key: "steamEmail", type: "email-or-null" },
});

/**
 * @param {string} name
 * @param {string | undefined} raw
 * @param {number} min
 */
function envInt(name, raw, min) {
  if (raw === undefined || raw === "") return undefined;
  if (!/^\d+$/.test(raw) || Number(raw) < min) {
    throw new Error(`${name} must be a whole number of at least ${min}, got "${raw}"`);
  }
  return Number(raw);
}

/**
 * @param {string} name
 * @param {string | undefined} raw
 */
function envBool(name, raw) {
  if (raw === undefined || raw === "") return undefined;
  if (/^(1|true|yes|on)$/i.test(raw)) return true;
  if (/^(0|false|no|off)$/i.test(raw)) return false;
  throw new Error(`${name} must be 0 or 1, got "${raw}"`);
}

/**
 * Settings from the environment; unset variables are left out.
 * @param {NodeJS.ProcessEnv} env
 * @returns {Partial<Config>}
 */
export function configFromEnv(env) {
  /** @type {Partial<Config>} */
  const out = {};
  const set = (key, value) => {
    if (value !== undefined) out[key] = value;
  };
  set("accessTokenTtlSeconds", envInt("ACCESS_TOKEN_TTL_SECONDS", env.ACCESS_TOKEN_TTL_SECONDS, 0));
  set("confirmEmails", envBool("CONFIRM_EMAILS", env.CONFIRM_EMAILS));
  set("steamLoginTtlSeconds", envInt("STEAM_LOGIN_TTL_SECONDS", env.STEAM_LOGIN_TTL_SECONDS, 1));
  set("steamPollIntervalMs", envInt("STEAM_POLL_INTERVAL_MS", env.STEAM_POLL_INTERVAL_MS, 0));
  set("maxUploadBytes", envInt("MAX_UPLOAD_BYTES", env.MAX_UPLOAD_BYTES, 1));
  if (env.STEAM_EMAIL) set("steamEmail", env.STEAM_EMAIL.toLowerCase());
  if (env.STATE_FILE) set("stateFile", env.STATE_FILE);
  if (env.CORS_ORIGINS) {
    set(
      "corsOrigins",
      env.CORS_ORIGINS.split(",")
        .map((s) => s.trim())
        .filter(Boolean),
    );
  }
  if (env.FAULTS) {
    let faults;
    try {
      faults = JSON.parse(env.FAULTS);
    } catch {
      throw new Error("FAULTS must be a JSON array of fault rules");
    }
    set("faults", Array.isArray(faults) ? faults : [faults]);
  }
  return out;
}

/**
 * Defaults, then the environment, then explicit options.
 * @param {Partial<Config>} options
 * @param {NodeJS.ProcessEnv} env
 * @returns {Config}
 */
export function resolveConfig(options, env) {
  const explicit = Object.fromEntries(
    Object.entries(options).filter(([key, value]) => key in DEFAULTS && value !== undefined),
  );
  return /** @type {Config} */ ({ ...DEFAULTS, ...configFromEnv(env), ...explicit });
}
