// The web view cannot turn a FormData holding a file into bytes, so uploads through the
// native HTTP service carry a multipart/form-data body (RFC 7578) built here.

import { encodeText, toHex } from "./bytes";

export interface MultipartBody {
  body: Uint8Array;
  boundary: string;
  /** The value of the request's content-type header. */
  contentType: string;
}

export interface FilePart {
  name: string;
  type: string;
  bytes: Uint8Array;
}

/** Escapes a name for a quoted Content-Disposition parameter the way browsers do. */
export function escapeDispositionValue(value: string): string {
  return value.replace(/"/g, "%22").replace(/\r/g, "%0D").replace(/\n/g, "%0A");
}

export function makeBoundary(): string {
  const random = new Uint8Array(16);
  crypto.getRandomValues(random);
  return "----OrvaneFormBoundary" + toHex(random);
}

/** Whether the bytes of `needle` occur anywhere in `haystack`. */
export function containsBytes(haystack: Uint8Array, needle: Uint8Array): boolean {
  if (needle.length === 0) return true;
  // Anchor on the last byte: boundaries start with dashes, which are common in data.
  const lastIndex = needle.length - 1;
  const last = needle[lastIndex];
  let at = haystack.indexOf(last, lastIndex);
  while (at !== -1) {
    const start = at - lastIndex;
    let i = 0;
    while (i < lastIndex && haystack[start + i] === needle[i]) i++;
    if (i === lastIndex) return true;
    at = haystack.indexOf(last, at + 1);
  }
  return false;
}

/** What goes before and after a file part's bytes in a one-part body. */
export interface MultipartFrame {
  head: Uint8Array;
  tail: Uint8Array;
  boundary: string;
  /** The value of the request's content-type header. */
  contentType: string;
}

export function frameFilePart(
  fieldName: string,
  file: { name: string; type: string },
  boundary: string,
): MultipartFrame {
  const head = encodeText(
    `--${boundary}\r\n` +
      `Content-Disposition: form-data; name="${escapeDispositionValue(fieldName)}"; ` +
      `filename="${escapeDispositionValue(file.name)}"\r\n` +
      `Content-Type: ${file.type}\r\n\r\n`,
  );
  const tail = encodeText(`\r\n--${boundary}--\r\n`);
  return { head, tail, boundary, contentType: `multipart/form-data; boundary=${boundary}` };
}

/** Builds a one-part body; the payload is copied once, into the final buffer. */
export function buildMultipart(
  fieldName: string,
  file: FilePart,
  nextBoundary: () => string = makeBoundary,
): MultipartBody {
  let boundary = nextBoundary();
  // A boundary that occurs in the payload would cut the part short.
  while (containsBytes(file.bytes, encodeText(boundary))) boundary = nextBoundary();

  const { head, tail, contentType } = frameFilePart(fieldName, file, boundary);
  const body = new Uint8Array(head.length + file.bytes.length + tail.length);
  body.set(head, 0);
  body.set(file.bytes, head.length);
  body.set(tail, head.length + file.bytes.length);
  return { body, boundary, contentType };
}
