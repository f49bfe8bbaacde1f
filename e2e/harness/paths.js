import { fileURLToPath } from "node:url";
import path from "node:path";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const appBinary =
  process.env.ZOR_APP_BINARY ?? path.join(repoRoot, "build-test", "zor_auto_uploader");
export const artifactsDir = path.join(repoRoot, "e2e", "artifacts");
