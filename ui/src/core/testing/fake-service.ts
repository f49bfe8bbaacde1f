// A stand-in for the statistics service behind FakeBridge.http: answers by path and keeps
// every request with its decoded body.

import type { HttpRequest, HttpResponse } from "../../native/types";

export interface Reply {
  status: number;
  /** An object is sent as JSON; a string as is; null or absent for no body. */
  body?: unknown;
  headers?: [string, string][];
}

export interface SeenRequest {
  method: string;
  url: string;
  path: string;
  headers: Record<string, string>;
  bytes: Uint8Array | undefined;
  /** The body parsed as JSON when it is JSON, else undefined. */
  json: unknown;
}

type Route = Reply | ((request: SeenRequest) => Reply | Promise<Reply>);
/** A route answering with a plain text string rejects, like a refused native request. */
type Answer = Route | { reject: string };

export class FakeService {
  readonly requests: SeenRequest[] = [];
  private readonly routes = new Map<string, Answer | Answer[]>();

  /** Answers a path; a list is answered in turn, its last entry repeating. */
  on(path: string, answer: Answer | Answer[]): this {
    this.routes.set(path, answer);
    return this;
  }

  to(path: string): SeenRequest[] {
    return this.requests.filter((request) => request.path === path);
  }

  readonly handle = async (request: HttpRequest): Promise<HttpResponse> => {
    const url = new URL(request.url);
    const path = url.pathname + url.search;
    const isJson = request.headers.some(
      ([name, value]) => name === "content-type" && value.includes("json"),
    );
    // FakeBridge joins bodies made of parts before they get here.
    const body = request.body instanceof Uint8Array ? request.body : undefined;
    let json: unknown;
    try {
      json = isJson && body ? JSON.parse(new TextDecoder().decode(body)) : undefined;
    } catch {
      json = undefined;
    }
    const seen: SeenRequest = {
      method: request.method,
      url: request.url,
      path,
      headers: Object.fromEntries(request.headers),
      bytes: body,
      json,
    };
    const count = this.requests.filter((r) => r.path === path).length;
    this.requests.push(seen);

    const route = this.routes.get(url.pathname) ?? this.routes.get(path);
    if (route === undefined)
      return { status: 404, statusText: "", url: request.url, headers: [], body: null };
    const answer = Array.isArray(route) ? route[Math.min(count, route.length - 1)] : route;
    if ("reject" in answer) throw answer.reject;
    const reply = typeof answer === "function" ? await answer(seen) : answer;
    return toResponse(request.url, reply);
  };
}

export function toResponse(url: string, reply: Reply): HttpResponse {
  const noBody = [101, 103, 204, 205, 304].includes(reply.status);
  let body: Uint8Array | null = null;
  const headers = [...(reply.headers ?? [])];
  if (!noBody && reply.body != null) {
    const text = typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body);
    body = new TextEncoder().encode(text);
    if (typeof reply.body !== "string") headers.push(["content-type", "application/json"]);
  }
  return { status: reply.status, statusText: "", url, headers, body };
}
