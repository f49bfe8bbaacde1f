// A private D-Bus session bus with a real Secret Service (the desktop keyring daemon) on it,
// unlocked with a known password. Nothing else is activatable on that bus: GTK and WebKit ask it
// for portals and must be told "no such service" at once rather than wait for an activation.
import { execFile, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { keyringHelperBinary } from "./paths.js";
import { stopChild } from "./processes.js";

const run = promisify(execFile);

/** A session bus listening on `socket`; `serviceDir`, if given, holds what it may activate. */
export function busConfig(socket, serviceDir = null) {
  return `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>${serviceDir ? `\n  <servicedir>${serviceDir}</servicedir>` : ""}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;
}

/** Answers once `probe` does, or fails after `timeoutMs`. */
async function until(probe, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      if (await probe()) return;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error(`${what} did not come up within ${timeoutMs} ms`);
    await sleep(100);
  }
}

export async function startKeyring({ withService = true } = {}) {
  const root = mkdtempSync(path.join(os.tmpdir(), "orvane-keyring-"));
  const home = path.join(root, "home");
  const runtime = path.join(root, "run");
  mkdirSync(home, { recursive: true });
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const socket = path.join(root, "bus");
  const config = path.join(root, "bus.conf");
  writeFileSync(config, busConfig(socket));
  const address = `unix:path=${socket}`;

  const bus = spawn("dbus-daemon", ["--config-file", config, "--nofork", "--nopidfile"], {
    stdio: "ignore",
  });
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_DATA_HOME: path.join(home, ".local", "share"),
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    DBUS_SESSION_BUS_ADDRESS: address,
  };
  await until(
    () =>
      run(
        "dbus-send",
        [
          "--session",
          "--print-reply",
          "--dest=org.freedesktop.DBus",
          "/",
          "org.freedesktop.DBus.GetId",
        ],
        { env },
      ),
    "the private bus",
  );

  const password = "pw\n";
  let daemon = null;
  const children = [];
  if (withService) {
    // In the foreground so it can be stopped by its own id; the password comes on standard input.
    daemon = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
      env,
      stdio: ["pipe", "ignore", "ignore"],
    });
    daemon.stdin.end(password);
    await until(
      async () =>
        (
          await run(
            "dbus-send",
            [
              "--session",
              "--print-reply",
              "--dest=org.freedesktop.DBus",
              "/",
              "org.freedesktop.DBus.NameHasOwner",
              "string:org.freedesktop.secrets",
            ],
            { env },
          )
        ).stdout.includes("true"),
      "the keyring daemon",
    );
  }

  return {
    address,
    env,
    /** `secret-tool` against this bus; answers its standard output. */
    async secretTool(...args) {
      const { stdout } = await run("secret-tool", args, { env });
      return stdout;
    },
    /**
     * Locks the login keyring. With no prompter on the bus an unlock prompt is dismissed at once,
     * so only `unlock` opens it again.
     */
    async lock() {
      await run(keyringHelperBinary, ["lock"], { env });
    },
    /** Unlocks it with its password, as the desktop does when the player logs in. */
    async unlock() {
      await new Promise((resolve, reject) => {
        const child = execFile(keyringHelperBinary, ["unlock"], { env }, (error) =>
          error ? reject(error) : resolve(),
        );
        child.stdin.end(password);
      });
    },
    /**
     * Puts an unlock prompt on the bus that nobody answers: each prompt stays up for `holdMs`,
     * then is dismissed. `lines()` answers what it printed so far ("prompt", "dismissed").
     */
    async prompter(holdMs) {
      const child = spawn(keyringHelperBinary, ["prompter", String(holdMs)], {
        env,
        stdio: ["ignore", "pipe", "ignore"],
      });
      children.push(child);
      const lines = [];
      child.stdout.on("data", (chunk) =>
        lines.push(...chunk.toString().split("\n").filter(Boolean)),
      );
      await until(async () => lines.includes("ready"), "the stand-in prompter");
      return { lines: () => lines.filter((line) => line !== "ready") };
    },
    async stop() {
      for (const child of [...children, daemon, bus]) await stopChild(child);
    },
  };
}
