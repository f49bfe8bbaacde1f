import type { KeptBytes } from "../native/types";
import { requireBridge } from "./host";
import { buildMultipart, frameFilePart, makeBoundary } from "./multipart";
import { fetchService, isHosted, readJsonBody, type ServiceResponse } from "./service";

/** A replay's content: bytes in the page, or a buffer the shell keeps for it. */
export type ReplayContent = Uint8Array | KeptBytes;

export function isKept(content: ReplayContent): content is KeptBytes {
  return !(content instanceof Uint8Array);
}

export interface ReplayPart {
  name: string;
  type: string;
  bytes: ReplayContent;
}

export const UPLOAD_PATH = "/api/process-replay";
export const UPLOAD_FIELD = "file";
export const UPLOAD_CONTENT_TYPE = "application/octet-stream";

export type DeliveredStatus = "imported" | "merged" | "skipped";

export interface UploadResult {
  ok: boolean;
  /** Only when `ok` is false. */
  retry?: boolean;
  /** Only when `ok` is true. */
  status?: DeliveredStatus;
  message: string;
}

type Body = Record<string, unknown> | null;

function member(body: Body, name: string): unknown {
  return body === null ? undefined : body[name];
}

function nonEmptyText(body: Body, name: string): string | null {
  const value = member(body, name);
  return typeof value === "string" && value !== "" ? value : null;
}

export async function postReplay(
  path: string,
  token: string | null | undefined,
  file: ReplayPart,
  nextBoundary: () => string = makeBoundary,
): Promise<ServiceResponse> {
  const content = file.bytes;
  if (isKept(content)) return postKept(path, token, { ...file, bytes: content }, nextBoundary);
  const headers = authorization(token);
  if (isHosted()) {
    const multipart = buildMultipart(UPLOAD_FIELD, { ...file, bytes: content }, nextBoundary);
    headers["Content-Type"] = multipart.contentType;
    return fetchService(path, { method: "POST", headers, body: multipart.body });
  }

  const form = new FormData();
  form.append(UPLOAD_FIELD, new Blob([content as BlobPart], { type: file.type }), file.name);
  return fetchService(path, { method: "POST", headers, body: form });
}

function authorization(token: string | null | undefined): Record<string, string> {
  return token ? { Authorization: "Bearer " + token } : {};
}

/** Content the shell keeps: sent by reference between a head and a tail framed here. */
function postKept(
  path: string,
  token: string | null | undefined,
  file: ReplayPart & { bytes: KeptBytes },
  nextBoundary: () => string,
): Promise<ServiceResponse> {
  requireBridge(); // kept content exists only inside the shell
  // The kept bytes cannot be searched from here for the boundary; 128 random bits make a
  // collision as unlikely as a browser's own form encoder does.
  const frame = frameFilePart(UPLOAD_FIELD, file, nextBoundary());
  const headers = authorization(token);
  headers["Content-Type"] = frame.contentType;
  return fetchService(path, {
    method: "POST",
    headers,
    body: [frame.head, { rid: file.bytes.rid }, frame.tail],
  });
}

export function composeMessage(answer: unknown, fallback: string): string {
  const body = asBody(answer);
  if (body === null) return fallback;
  const error = nonEmptyText(body, "error");
  if (error !== null) return error;
  const reason = nonEmptyText(body, "reason");
  const matchGuid = nonEmptyText(body, "match_guid");
  if (reason !== null) return matchGuid !== null ? `${reason} (${matchGuid})` : reason;
  const status = nonEmptyText(body, "status");
  if (status !== null && matchGuid !== null) return `${status}: ${matchGuid}`;
  if (status !== null) return status;
  return fallback;
}

export function isAlreadyUploaded(text: string): boolean {
  const lower = text.toLowerCase();
  return (
    lower.includes("both teams") ||
    lower.includes("already been uploaded") ||
    (lower.includes("this team") && lower.includes("already"))
  );
}

function asBody(value: unknown): Body {
  return typeof value === "object" && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
}

export function uploadReplay(
  name: string,
  bytes: ReplayContent,
  token: string | null | undefined,
): Promise<UploadResult> {
  if (isKept(bytes)) return uploadKept(name, bytes, token);
  return resultOf(() => postReplay(UPLOAD_PATH, token, { name, type: UPLOAD_CONTENT_TYPE, bytes }));
}

/**
 * uploadReplay for content the shell keeps, which is all the watcher sends: the script need not
 * carry what frames page bytes.
 */
export function uploadKept(
  name: string,
  kept: KeptBytes,
  token: string | null | undefined,
): Promise<UploadResult> {
  const file = { name, type: UPLOAD_CONTENT_TYPE, bytes: kept };
  return resultOf(() => postKept(UPLOAD_PATH, token, file, makeBoundary));
}

async function resultOf(post: () => Promise<ServiceResponse>): Promise<UploadResult> {
  let response: ServiceResponse;
  try {
    response = await post();
  } catch (failure) {
    // The native service rejects with plain texts, which say nothing useful to the user.
    const message = failure instanceof Error && failure.message ? failure.message : "";
    return { ok: false, retry: true, message: message || "connection failed" };
  }

  const status = response.status;
  const body = asBody(await readJsonBody(response));

  if (status === 401 || status === 403) {
    const error = member(body, "error");
    return {
      ok: false,
      retry: true,
      message: typeof error === "string" ? error : "Not allowed to upload. Sign in again.",
    };
  }

  if (status < 200 || status > 299) {
    const message = composeMessage(body, `Upload failed (${status})`);
    if (isAlreadyUploaded(message)) return { ok: true, status: "skipped", message };
    return { ok: false, retry: status >= 500 || status === 429, message };
  }

  const outcome = member(body, "status");
  const message = composeMessage(body, "uploaded");
  if (outcome === "failed") return { ok: false, retry: false, message };
  if (outcome === "skipped" || outcome === "imported" || outcome === "merged") {
    return { ok: true, status: outcome, message };
  }
  return { ok: true, status: "imported", message };
}
