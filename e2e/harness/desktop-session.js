// An ordinary user's desktop session around one application run: the user's own session bus
// (dbus-run-session) on which only the accessibility bus and an unlocked keyring can be
// activated (the stock configuration would also activate portals, which stall here), a private
// runtime folder, and a process namespace of its own, so nothing the session started outlives it.
import { execFile } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { treeBinary } from "./accessibility.js";
import { busConfig } from "./keyring.js";

const run = promisify(execFile);

/** The runtime folder `startApp` gives a user run: the session's bus listens inside it. */
const runtimeFolder = (dirs) => path.join(dirs.home, "run");

/**
 * Lays the session out inside the temporary home (before `startApp` hands that home to `uid`).
 * Pass the answer to `startApp` as `session`.
 */
export function desktopSession(dirs, uid) {
  const runtime = runtimeFolder(dirs);
  const services = path.join(dirs.home, "bus-services");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  mkdirSync(services, { recursive: true });
  const socket = path.join(runtime, "bus");
  const config = path.join(dirs.home, "bus.conf");
  writeFileSync(config, busConfig(socket, services));
  copyFileSync(
    "/usr/share/dbus-1/services/org.a11y.Bus.service",
    path.join(services, "a11y.service"),
  );
  // The keyring daemon as a desktop starts it at log-in: the login keyring unlocked by a password.
  const keyring = path.join(dirs.home, "keyring.sh");
  writeFileSync(
    keyring,
    "#!/bin/sh\nprintf 'pw\\n' | exec gnome-keyring-daemon --unlock --components=secrets --foreground\n",
    { mode: 0o755 },
  );
  writeFileSync(
    path.join(services, "secrets.service"),
    `[D-BUS Service]\nName=org.freedesktop.secrets\nExec=${keyring}\n`,
  );
  // The tree reader (tests/native/helpers/a11y_tree.cpp) from inside the home, like the
  // application: the checkout may lie below a folder that user cannot enter.
  const reader = path.join(dirs.home, "zor_a11y_tree");
  copyFileSync(treeBinary, reader);
  chmodSync(reader, 0o755);

  const address = `unix:path=${socket}`;
  const asUser = [`--reuid=${uid}`, `--regid=${uid}`, "--clear-groups"];
  const userEnv = () => ({
    PATH: process.env.PATH,
    HOME: dirs.home,
    XDG_RUNTIME_DIR: runtime,
    DBUS_SESSION_BUS_ADDRESS: address,
  });
  return {
    address,
    /** Around the user's part of the command: the namespace outside, the bus inside. */
    outer: ["unshare", "--pid", "--fork", "--mount-proc", "--"],
    inner: ["dbus-run-session", "--config-file", config, "--"],
    /** `secret-tool` as that user on that bus; answers its standard output. */
    async secretTool(...args) {
      const { stdout } = await run("setpriv", [...asUser, "secret-tool", ...args], {
        env: userEnv(),
      });
      return stdout;
    },
    /**
     * The tree process `pid` shows a screen reader of that session, one "role: name" line per
     * node, indented. The bus knows the process by its number inside the session's namespace.
     */
    async accessibilityTree(pid) {
      const status = readFileSync(`/proc/${pid}/status`, "utf8");
      const inside = /^NSpid:.*\s(\d+)$/m.exec(status)[1];
      const { stdout } = await run("setpriv", [...asUser, reader, inside, "30"], {
        env: userEnv(),
        maxBuffer: 16 * 1024 * 1024,
        timeout: 60000,
      });
      return stdout.split("\n").filter(Boolean);
    },
  };
}
