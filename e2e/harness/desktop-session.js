// An ordinary user's desktop session around one application run: the user's own session bus
// (dbus-run-session) on which only the accessibility bus and an unlocked keyring can be
// activated (the stock configuration would also activate portals, which stall here), a private
// runtime folder, and a process namespace of its own, so nothing the session started outlives it.
import { execFile } from "node:child_process";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { busConfig } from "./keyring.js";

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));

/** The runtime folder `startApp` gives a user run: the session's bus listens inside it. */
export const runtimeFolder = (dirs) => path.join(dirs.home, "run");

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
  const reader = path.join(dirs.home, "accessibility-tree.py");
  copyFileSync(path.join(here, "accessibility-tree.py"), reader);

  const address = `unix:path=${socket}`;
  const asUser = [`--reuid=${uid}`, `--regid=${uid}`, "--clear-groups"];
  const userEnv = (display) => ({
    PATH: process.env.PATH,
    HOME: dirs.home,
    XDG_RUNTIME_DIR: runtime,
    DBUS_SESSION_BUS_ADDRESS: address,
    ...(display ? { DISPLAY: display } : {}),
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
    /** The accessibility tree as a screen reader of that session reads it, one object a line. */
    async accessibilityTree(display) {
      const { stdout } = await run("setpriv", [...asUser, "/usr/bin/python3", reader], {
        env: userEnv(display),
        timeout: 60000,
      });
      return stdout.split("\n");
    },
  };
}
