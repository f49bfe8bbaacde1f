import { randomUUID } from "node:crypto";
import { HttpError, sha256Hex } from "./util.js";

// Markers are looked for near the start only, so random binary content hardly ever trips them.
const MARKER_WINDOW = 4096;
const MATCH_PREFIX = "MATCH:";
const MAX_MATCH_KEY = 200;
const TEAMS_PER_MATCH = 2;

/**
 * @typedef {object} Replay
 * @property {string} sha256
 * @property {number} size
 * @property {string} fileName
 * @property {string} contentType
 * @property {string | null} email null for anonymous uploads
 * @property {number} receivedAt ms
 * @property {"imported" | "merged" | "skipped" | "failed"} status
 * @property {string | null} reason
 * @property {string | null} matchGuid
 * @property {string | null} matchKey
 *
 * @typedef {{ guid: string, recordings: string[] }} Match
 */

/**
 * The match a recording belongs to: the first line when it starts with "MATCH:",
 * otherwise the content itself, so that unrelated files never merge.
 * @param {Buffer} bytes
 * @param {string} sha256
 */
export function matchKeyOf(bytes, sha256) {
  const head = bytes.subarray(0, MAX_MATCH_KEY).toString("latin1");
  if (!head.startsWith(MATCH_PREFIX)) return `sha256:${sha256}`;
  const end = head.search(/\r?\n/);
  return end === -1 ? head : head.slice(0, end);
}

export class ReplayStore {
  /** @param {{ now: () => number, onChange: () => void }} deps */
  constructor({ now, onChange }) {
    this.now = now;
    this.onChange = onChange;
    /** @type {Replay[]} every upload that got a result, oldest first */
    this.replays = [];
    /** @type {Map<string, Buffer>} received bytes by sha256; memory only */
    this.contents = new Map();
    /** @type {Map<string, Match>} */
    this.matches = new Map();
  }

  /**
   * Decides the outcome of one upload from its bytes alone.
   * @param {{ bytes: Buffer, fileName: string, contentType: string, email: string | null }} upload
   * @returns {{ status: string, reason?: string, match_guid?: string }}
   */
  process({ bytes, fileName, contentType, email }) {
    const sha256 = sha256Hex(bytes);
    const stored = this.replays.find(
      (r) => r.sha256 === sha256 && (r.status === "imported" || r.status === "merged"),
    );
    if (stored) throw new HttpError(409, "This replay has already been uploaded.");

    const head = bytes.subarray(0, MARKER_WINDOW).toString("latin1");
    /** @type {Replay} */
    const replay = {
      sha256,
      size: bytes.length,
      fileName,
      contentType,
      email,
      receivedAt: this.now(),
      status: "imported",
      reason: null,
      matchGuid: null,
      matchKey: null,
    };

    if (bytes.length === 0 || head.startsWith("BAD")) {
      replay.status = "failed";
      replay.reason = "Not a valid replay file.";
    } else if (head.includes("SKIP")) {
      replay.status = "skipped";
      replay.reason = "Practice matches are not recorded.";
    } else {
      const key = matchKeyOf(bytes, sha256);
      const match = this.matches.get(key);
      if (match && match.recordings.length >= TEAMS_PER_MATCH) {
        throw new HttpError(409, "This match has already been uploaded by both teams.");
      }
      replay.matchKey = key;
      if (match) {
        replay.status = "merged";
        replay.matchGuid = match.guid;
        match.recordings.push(sha256);
      } else {
        replay.matchGuid = randomUUID();
        this.matches.set(key, { guid: replay.matchGuid, recordings: [sha256] });
      }
    }

    this.replays.push(replay);
    this.contents.set(sha256, bytes);
    this.onChange();
    if (replay.status === "failed" || replay.status === "skipped") {
      return { status: replay.status, reason: /** @type {string} */ (replay.reason) };
    }
    return { status: replay.status, match_guid: /** @type {string} */ (replay.matchGuid) };
  }

  list() {
    return this.replays.map((r) => ({
      sha256: r.sha256,
      size: r.size,
      file_name: r.fileName,
      content_type: r.contentType,
      email: r.email,
      received_at: r.receivedAt,
      status: r.status,
      reason: r.reason,
      match_guid: r.matchGuid,
      match_key: r.matchKey,
    }));
  }

  /** @param {string} sha256 */
  content(sha256) {
    return this.contents.get(sha256);
  }

  clear() {
    this.replays = [];
    this.contents.clear();
    this.matches.clear();
  }

  toJSON() {
    return { replays: this.replays, matches: [...this.matches].map(([key, m]) => ({ key, ...m })) };
  }

  /** @param {{ replays?: Replay[], matches?: Array<Match & { key: string }> }} data */
  load(data) {
    this.clear();
    this.replays = [...(data.replays ?? [])];
    for (const { key, guid, recordings } of data.matches ?? []) {
      this.matches.set(key, { guid, recordings: [...recordings] });
    }
  }
}
