import { createHash, randomBytes } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { multipartBody, replayPart, signedIn, startServer } from "./helpers.js";

const sha256 = (data) => createHash("sha256").update(data).digest("hex");

let server;
beforeEach(async () => {
  server = await startServer();
});
afterEach(async () => {
  await server.app.close();
});

describe("replay uploads", () => {
  it("parses the multipart body and logs the part", async () => {
    const bytes = randomBytes(200_000);
    const res = await server.upload([replayPart(bytes, "2030-01-01 Arena.replay")]);
    expect(res.status).toBe(200);
    expect(res.body).toEqual({
      status: "imported",
      match_guid: expect.stringMatching(/^[0-9a-f-]{36}$/),
    });

    const { requests } = (await server.get("/__admin/requests?path=/api/process-replay")).body;
    expect(requests).toHaveLength(1);
    expect(requests[0]).toMatchObject({
      method: "POST",
      status: 200,
      outcome: "answered",
      parts: [
        {
          name: "file",
          file_name: "2030-01-01 Arena.replay",
          content_type: "application/octet-stream",
          size: 200_000,
          sha256: sha256(bytes),
        },
      ],
    });

    const { replays } = (await server.get("/__admin/replays")).body;
    expect(replays).toEqual([
      expect.objectContaining({
        sha256: sha256(bytes),
        size: 200_000,
        file_name: "2030-01-01 Arena.replay",
        email: null,
        status: "imported",
        match_guid: res.body.match_guid,
      }),
    ]);
    const kept = await server.app.inject({
      method: "GET",
      url: `/__admin/replays/${sha256(bytes)}`,
    });
    expect(kept.rawPayload.equals(bytes)).toBe(true);
  });

  it("credits a replay to the bearer's account and refuses a bad or expired token", async () => {
    const tokens = await signedIn(server);
    const auth = { authorization: `Bearer ${tokens.access_token}` };
    expect((await server.upload([replayPart("one")], auth)).status).toBe(200);

    for (const authorization of ["Bearer nope", "Basic abc", "Bearer ", ""]) {
      const res = await server.upload([replayPart(`two ${authorization}`)], { authorization });
      expect(res).toMatchObject({ status: 401, body: { error: "Invalid or expired token." } });
    }
    server.clock.t += 3600_000;
    const expired = await server.upload([replayPart("three")], auth);
    expect(expired).toMatchObject({ status: 401, body: { error: "Invalid or expired token." } });

    const { replays } = (await server.get("/__admin/replays")).body;
    expect(replays.map((r) => [r.size, r.email])).toEqual([[3, "player@example.com"]]);
    const [logged] = (await server.get("/__admin/requests?path=/api/process-replay")).body.requests;
    expect(logged.headers.authorization).toBe(`Bearer ${tokens.access_token}`);
  });

  it("refuses the same content again, from anyone and under any name", async () => {
    const tokens = await signedIn(server);
    expect((await server.upload([replayPart("same bytes", "a.replay")])).status).toBe(200);
    for (const headers of [{}, { authorization: `Bearer ${tokens.access_token}` }]) {
      const res = await server.upload([replayPart("same bytes", "b.replay")], headers);
      expect(res).toMatchObject({
        status: 409,
        body: { error: "This replay has already been uploaded." },
      });
    }
    expect((await server.get("/__admin/replays")).body.replays).toHaveLength(1);
  });

  it.each([
    ["an empty file", "", "failed", "Not a valid replay file."],
    ['content starting with "BAD"', "BAD header", "failed", "Not a valid replay file."],
    [
      '"SKIP" near the start',
      "MATCH:9\npractice SKIP",
      "skipped",
      "Practice matches are not recorded.",
    ],
  ])("answers 200 with a reason for %s", async (_name, data, status, reason) => {
    const res = await server.upload([replayPart(data)]);
    expect(res).toMatchObject({ status: 200, body: { status, reason } });
    expect(res.body.match_guid).toBeUndefined();
    // Not stored as a match, so sending it again gets the same answer.
    expect((await server.upload([replayPart(data)])).body).toEqual(res.body);
  });

  it("ignores markers beyond the first 4 KiB", async () => {
    const data = Buffer.concat([
      randomBytes(4096).map((b) => (b === 0x53 ? 0 : b)),
      Buffer.from("SKIP"),
    ]);
    expect((await server.upload([replayPart(data)])).body.status).toBe("imported");
  });

  it("merges the other team's recording of a match and refuses a third", async () => {
    const first = await server.upload([replayPart("MATCH:42\nteam A")]);
    expect(first.body.status).toBe("imported");
    const second = await server.upload([replayPart("MATCH:42\r\nteam B")]);
    expect(second.body).toEqual({ status: "merged", match_guid: first.body.match_guid });
    const third = await server.upload([replayPart("MATCH:42\nteam C")]);
    expect(third.status).toBe(409);
    expect(third.body.error).toMatch(/both teams/);

    const other = await server.upload([replayPart("MATCH:43\nteam A")]);
    expect(other.body.status).toBe("imported");
    expect(other.body.match_guid).not.toBe(first.body.match_guid);
    // Without a MATCH line, files that share a header are separate matches.
    const plain = await Promise.all(
      ["header body 1", "header body 2"].map((d) => server.upload([replayPart(d)])),
    );
    expect(plain.map((r) => r.body.status)).toEqual(["imported", "imported"]);
  });

  it.each([
    ["no parts", []],
    ["a part with another name", [{ ...replayPart("x"), name: "replay" }]],
    ["a plain field named file", [{ name: "file", data: "x" }]],
    ["two file parts", [replayPart("x"), replayPart("y", "b.replay")]],
    ["an extra field", [replayPart("x"), { name: "note", data: "hi" }]],
  ])("answers 400 for %s", async (_name, parts) => {
    const res = await server.upload(parts);
    expect(res.status).toBe(400);
    expect(res.body.error).toEqual(expect.any(String));
    expect((await server.get("/__admin/replays")).body.replays).toEqual([]);
  });

  it("answers 400 for a body that is not multipart or is cut short", async () => {
    const json = await server.post("/api/process-replay", { file: "x" });
    expect(json.status).toBe(400);
    const { payload, contentType } = multipartBody([replayPart("abc")]);
    const cut = await server.app.inject({
      method: "POST",
      url: "/api/process-replay",
      headers: { "content-type": contentType },
      payload: payload.subarray(0, payload.length - 20),
    });
    expect(cut.statusCode).toBe(400);
    expect(cut.json().error).toEqual(expect.any(String));
  });

  it("takes files above 40 MiB and refuses those above the limit", async () => {
    const big = Buffer.alloc(41 * 1024 * 1024, 7);
    const res = await server.upload([replayPart(big)]);
    expect(res.status).toBe(200);
    expect((await server.get("/__admin/replays")).body.replays[0].size).toBe(big.length);

    await server.post("/__admin/config", { max_upload_bytes: 1000 });
    const tooBig = await server.upload([replayPart(Buffer.alloc(1001, 1))]);
    expect(tooBig).toMatchObject({ status: 413, body: { error: "Replay file is too large." } });
  });

  it("accepts what a FormData sends over real HTTP", async () => {
    const address = await server.app.listen({ host: "127.0.0.1", port: 0 });
    const form = new FormData();
    const bytes = randomBytes(5000);
    form.append("file", new Blob([bytes], { type: "application/octet-stream" }), "real.replay");
    const res = await fetch(`${address}/api/process-replay`, { method: "POST", body: form });
    expect(res.status).toBe(200);
    expect((await res.json()).status).toBe("imported");
    const { replays } = (await server.get("/__admin/replays")).body;
    expect(replays[0]).toMatchObject({ sha256: sha256(bytes), file_name: "real.replay" });
  });
});
