// Replay files on disk with chosen ages, and the ledger as the application leaves it.
import { createHash, randomBytes } from "node:crypto";
import { existsSync, readFileSync, renameSync, utimesSync, writeFileSync } from "node:fs";
import path from "node:path";
import { expect } from "vitest";

/** Well past the 20 s the watcher waits for a replay to settle. */
export const SETTLED_AGE_MS = 60_000;

export function sha256(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

/** Distinct content every call, so the service imports each as a match of its own. */
export function replayBytes(label, size = 4096) {
  const head = Buffer.from(`ZORREPLAY ${label}\n`);
  return Buffer.concat([head, randomBytes(Math.max(0, size - head.length))]);
}

/** Sets the file's modification time `ageMs` in the past, on a whole second (as a game would). */
export function setAge(file, ageMs) {
  const seconds = Math.floor((Date.now() - ageMs) / 1000);
  utimesSync(file, seconds, seconds);
  return seconds * 1000;
}

/**
 * Writes a replay and backdates it. It is written beside the folder and moved in whole, so a pass
 * never sees it young or half written. Answers what the checks need: name, path, bytes, digest
 * and the modification time in milliseconds.
 */
export function writeReplay(
  folder,
  name,
  { bytes = replayBytes(name), ageMs = SETTLED_AGE_MS } = {},
) {
  const file = path.join(folder, name);
  const staged = path.join(path.dirname(folder), `.staged-${process.pid}-${name}`);
  writeFileSync(staged, bytes);
  const modifiedAt = setAge(staged, ageMs);
  renameSync(staged, file);
  return { name, path: file, bytes, sha256: sha256(bytes), size: bytes.length, modifiedAt };
}

export function ledgerText(dirs) {
  return existsSync(dirs.ledger) ? readFileSync(dirs.ledger, "utf8") : null;
}

/** The ledger as parsed JSON; throws when the file is not valid JSON. */
export function readLedger(dirs) {
  const text = ledgerText(dirs);
  return text === null ? null : JSON.parse(text);
}

/** The exact text the application writes for a ledger value. */
export function ledgerFormat(ledger) {
  return JSON.stringify(ledger, null, 2);
}

/** Each replay has its ledger record: its digest, and the note of an imported upload. */
export function expectImportedRecords(records, replays) {
  for (const replay of replays) {
    expect(records[replay.name]).toMatchObject({
      digest: replay.sha256,
      note: expect.stringMatching(/^imported: /),
    });
  }
}
