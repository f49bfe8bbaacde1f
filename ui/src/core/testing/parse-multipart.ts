// Parses a multipart/form-data body back with busboy, as a server would.

import busboy from "busboy";

export interface ParsedPart {
  field: string;
  filename: string;
  mimeType: string;
  bytes: Buffer;
}

export function parseMultipart(contentType: string, body: Uint8Array): Promise<ParsedPart[]> {
  return new Promise((resolve, reject) => {
    const parts: ParsedPart[] = [];
    // Browsers send file names as raw UTF-8; servers read them so.
    const parser = busboy({ headers: { "content-type": contentType }, defParamCharset: "utf8" });
    parser.on("file", (field, stream, info) => {
      const chunks: Buffer[] = [];
      stream.on("data", (chunk: Buffer) => chunks.push(chunk));
      stream.on("end", () =>
        parts.push({
          field,
          filename: info.filename,
          mimeType: info.mimeType,
          bytes: Buffer.concat(chunks),
        }),
      );
    });
    parser.on("field", (field) => reject(new Error(`unexpected text field ${field}`)));
    parser.on("error", reject);
    parser.on("close", () => resolve(parts));
    parser.end(Buffer.from(body.buffer, body.byteOffset, body.byteLength));
  });
}
