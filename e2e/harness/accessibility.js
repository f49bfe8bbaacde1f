// A screen reader's view: a private session bus with the accessibility bus launched on it, and
// the tree an application shows there (tests/native/helpers/a11y_tree.cpp).
import { execFile, spawn } from "node:child_process";
import path from "node:path";
import { promisify } from "node:util";
import { startKeyring } from "./keyring.js";
import { appBinary } from "./paths.js";
import { stopChild } from "./processes.js";

const run = promisify(execFile);
export const treeBinary = path.join(path.dirname(appBinary), "tests/native/zor_a11y_tree");

export async function startAccessibilityBus() {
  const bus = await startKeyring({ withService: false });
  const launcher = spawn("/usr/libexec/at-spi-bus-launcher", ["--launch-immediately"], {
    env: bus.env,
    stdio: "ignore",
  });
  return {
    address: bus.address,
    env: bus.env,
    /** The accessible tree of process `pid`, one "role: name" line per node, indented. */
    async tree(pid) {
      const { stdout } = await run(treeBinary, [String(pid), "30"], {
        env: bus.env,
        maxBuffer: 16 * 1024 * 1024,
        timeout: 60000,
      });
      return stdout.split("\n").filter(Boolean);
    },
    async stop() {
      await stopChild(launcher);
      await bus.stop();
    },
  };
}
