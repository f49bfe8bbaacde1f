import { fileURLToPath } from "node:url";
import path from "node:path";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const appBinary =
  process.env.ZOR_APP_BINARY ?? path.join(repoRoot, "build-test", "zor_auto_uploader");
/** Another application on the test display that offers files for dragging. */
export const dragSourceBinary = path.join(path.dirname(appBinary), "tests/native/zor_drag_source");
/** Locks and unlocks the test keyring without a prompt, and stands in for its unlock prompt. */
export const keyringHelperBinary = path.join(
  path.dirname(appBinary),
  "tests/native/zor_keyring_helper",
);
export const artifactsDir = path.join(repoRoot, "e2e", "artifacts");
