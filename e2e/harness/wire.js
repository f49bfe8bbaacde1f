// What one upload request looked like on arrival at the service.
import { expect } from "vitest";

/**
 * One multipart part "file" carrying the replay's name and exact bytes, the shell's fixed request
 * headers, and a bearer token only when one is given.
 */
export function expectUploadOf(request, replay, token = null) {
  expect(request.method).toBe("POST");
  expect(request.parts).toEqual([
    {
      name: "file",
      file_name: replay.name,
      content_type: "application/octet-stream",
      size: replay.size,
      sha256: replay.sha256,
    },
  ]);
  expect(request.headers["content-type"]).toMatch(/^multipart\/form-data; ?boundary=/);
  expect(request.headers.origin).toBe("orvane://localhost");
  expect(request.headers["user-agent"]).toMatch(/\S/);
  expect(request.headers.accept).toBe("*/*");
  if (token === null) expect(request.headers).not.toHaveProperty("authorization");
  else expect(request.headers.authorization).toBe(`Bearer ${token}`);
}
