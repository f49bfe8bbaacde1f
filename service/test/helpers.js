import { buildServer } from "../src/app.js";

export const START = Date.UTC(2030, 0, 1);

/**
 * A server on a controllable clock, printing into `lines`.
 * @param {object} [options]
 */
export async function startServer(options = {}) {
  const clock = { t: START };
  const lines = [];
  const app = buildServer({
    env: {},
    now: () => clock.t,
    log: (line) => lines.push(line),
    ...options,
  });
  await app.ready();
  return {
    app,
    clock,
    lines,
    /** POST a JSON body; answers { status, body, headers }. */
    async post(url, body, headers = {}) {
      const res = await app.inject({
        method: "POST",
        url,
        headers: body === undefined ? headers : { "content-type": "application/json", ...headers },
        payload: body === undefined ? undefined : JSON.stringify(body),
      });
      return reply(res);
    },
    async get(url, headers = {}) {
      return reply(await app.inject({ method: "GET", url, headers }));
    },
    async upload(parts, headers = {}) {
      const { payload, contentType } = multipartBody(parts);
      const res = await app.inject({
        method: "POST",
        url: "/api/process-replay",
        headers: { "content-type": contentType, ...headers },
        payload,
      });
      return reply(res);
    },
  };
}

function reply(res) {
  let body = null;
  try {
    body = res.payload === "" ? null : JSON.parse(res.payload);
  } catch {
    body = res.payload;
  }
  return { status: res.statusCode, body, headers: res.headers };
}

/**
 * A multipart/form-data body written out by hand, so tests control every byte.
 * @param {Array<{ name: string, filename?: string, type?: string, data: Buffer | string }>} parts
 */
export function multipartBody(parts, boundary = "----orvane-test-boundary") {
  const chunks = [];
  for (const part of parts) {
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${part.name}"`;
    if (part.filename !== undefined) head += `; filename="${part.filename}"`;
    head += "\r\n";
    if (part.type) head += `Content-Type: ${part.type}\r\n`;
    chunks.push(Buffer.from(`${head}\r\n`), Buffer.from(part.data), Buffer.from("\r\n"));
  }
  chunks.push(Buffer.from(`--${boundary}--\r\n`));
  return {
    payload: Buffer.concat(chunks),
    contentType: `multipart/form-data; boundary=${boundary}`,
  };
}

/** One replay part as the client sends it. */
export function replayPart(data, filename = "match.replay") {
  return { name: "file", filename, type: "application/octet-stream", data };
}

/** Signs up with confirmation off and answers the token answer. */
export async function signedIn(server, email = "player@example.com", password = "hunter22") {
  await server.post("/__admin/config", { confirm_emails: false });
  const res = await server.post("/api/auth/sign-up", { email, password });
  if (res.status !== 200) throw new Error(`sign-up failed: ${JSON.stringify(res.body)}`);
  return res.body;
}
