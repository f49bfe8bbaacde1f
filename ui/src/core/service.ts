import type { BodyPart, HttpResponse } from "../native/types";
import { getBridge } from "./host";
import { encodeText } from "./bytes";

const DEFAULT_ORIGIN = "https://stats.orvane.gg";

function configuredOrigin(): string {
  const value: unknown = import.meta.env.VITE_SERVICE_ORIGIN;
  const origin = typeof value === "string" && value !== "" ? value : DEFAULT_ORIGIN;
  return origin.endsWith("/") ? origin.slice(0, -1) : origin;
}

export const SERVICE_ORIGIN: string = configuredOrigin();

/** Parts (with content kept by the shell) only inside the shell. */
export type RequestBody = string | FormData | Uint8Array | BodyPart[];

export interface RequestOptions {
  method?: string;
  /** Name and value pairs; names are matched without regard to case. */
  headers?: Record<string, string> | [string, string][];
  body?: RequestBody | null;
}

/** The part of a page Response the core relies on; a fetch Response satisfies it as is. */
export interface ServiceResponse {
  readonly status: number;
  readonly ok: boolean;
  readonly statusText: string;
  readonly url: string;
  readonly headers: Headers;
  text(): Promise<string>;
  json(): Promise<unknown>;
}

export interface JsonReply {
  ok: boolean;
  status: number;
  body: unknown;
}

export function isHosted(): boolean {
  return getBridge() !== null;
}

function serviceUrl(path: string): string {
  return SERVICE_ORIGIN + path;
}

export async function fetchService(
  path: string,
  options: RequestOptions = {},
): Promise<ServiceResponse> {
  const url = serviceUrl(path);
  const bridge = getBridge();
  if (bridge === null) {
    return fetch(url, {
      method: options.method,
      headers: options.headers,
      body: options.body as BodyInit | null | undefined,
    });
  }

  const headers = new Headers(options.headers);
  let body: Uint8Array | BodyPart[] | undefined;
  const given = options.body;
  if (Array.isArray(given)) {
    body = given;
  } else if (typeof given === "string") {
    body = encodeText(given);
    // The page's fetch would label a text body this way; keep the wire the same.
    if (!headers.has("content-type")) headers.set("content-type", "text/plain;charset=UTF-8");
  } else if (given instanceof Uint8Array) {
    body = given;
  } else if (given != null) {
    // Form data without files only: the web view cannot read file parts back (see multipart.ts).
    const packed = new Response(given);
    body = new Uint8Array(await packed.arrayBuffer());
    const type = packed.headers.get("content-type");
    if (type !== null && !headers.has("content-type")) headers.set("content-type", type);
  }

  const pairs: [string, string][] = [];
  headers.forEach((value, name) => pairs.push([name, value]));
  const reply = await bridge.httpFetch({
    method: (options.method ?? "GET").toUpperCase(),
    url,
    headers: pairs,
    body: body !== undefined && body.length > 0 ? body : undefined,
  });
  return hostedResponse(reply);
}

function hostedResponse(reply: HttpResponse): ServiceResponse {
  const headers = new Headers();
  for (const [name, value] of reply.headers) {
    try {
      headers.append(name, value);
    } catch {
      // A header the page could not represent is of no use to the core.
    }
  }
  const text = async () => (reply.body ? new TextDecoder().decode(reply.body) : "");
  return {
    status: reply.status,
    ok: reply.status >= 200 && reply.status <= 299,
    statusText: reply.statusText,
    url: reply.url,
    headers,
    text,
    json: async () => JSON.parse(await text()) as unknown,
  };
}

/** Reads a response body as JSON; an empty, unreadable or non-JSON body is null. */
export async function readJsonBody(response: ServiceResponse): Promise<unknown> {
  let text: string;
  try {
    text = await response.text();
  } catch {
    return null;
  }
  if (text === "") return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

export async function requestJson(path: string, options: RequestOptions = {}): Promise<JsonReply> {
  const headers = new Headers(options.headers);
  const body = options.body;
  if (body != null && !(body instanceof FormData) && !headers.has("content-type")) {
    headers.set("Content-Type", "application/json");
  }
  const response = await fetchService(path, { ...options, headers: [...headers] });
  return { ok: response.ok, status: response.status, body: await readJsonBody(response) };
}

export async function openSitePage(path: string): Promise<void> {
  const url = SERVICE_ORIGIN + (path.startsWith("/") ? path : "/" + path);
  const bridge = getBridge();
  if (bridge !== null) {
    try {
      await bridge.openExternalUrl(url);
      return;
    } catch {
      // Outside the opener's scope: let the page open it instead.
    }
  }
  try {
    if (typeof window !== "undefined" && typeof window.open === "function") {
      window.open(url, "_blank", "noopener,noreferrer");
    }
  } catch {
    // Nothing more can be done; this function reports nothing.
  }
}
