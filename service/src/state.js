import { existsSync, readFileSync, renameSync, writeFileSync } from "node:fs";

const VERSION = 1;

/**
 * Reads the saved state; none when the file does not exist yet.
 * A file that cannot be read stops the start rather than being overwritten.
 * @param {string} file
 * @returns {{ accounts?: object, replays?: object } | null}
 */
export function loadState(file) {
  if (!existsSync(file)) return null;
  let data;
  try {
    data = JSON.parse(readFileSync(file, "utf8"));
  } catch (err) {
    throw new Error(`cannot read state file ${file}: ${/** @type {Error} */ (err).message}`);
  }
  if (!data || data.version !== VERSION) {
    throw new Error(`state file ${file} has an unknown format`);
  }
  return data;
}

/**
 * Writes the whole state; rename keeps a crash from leaving half a file.
 * @param {string} file
 * @param {{ accounts: object, replays: object }} state
 */
export function saveState(file, state) {
  const temp = `${file}.${process.pid}.tmp`;
  // Password hashes and token hashes: readable by the owner only.
  writeFileSync(temp, JSON.stringify({ version: VERSION, ...state }, null, 2), { mode: 0o600 });
  renameSync(temp, file);
}
