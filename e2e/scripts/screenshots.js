// Saves what the real window draws, taken from the X screen, in its main states to
// docs/screenshots/. The start is recorded frame by frame from outside (bench/frame_probe): the
// window's first frame and the loading card are frames the window really showed.
// Run: cd e2e && ZOR_APP_BINARY=<test build>/zor_auto_uploader \
//        FRAME_PROBE=<bench helpers>/frame_probe node scripts/screenshots.js
// The window is shown in a player's home, /home/player, as a software centre's visitor would see
// it: the script runs itself again (as root) in a mount namespace of its own with an empty /home,
// so nothing on the machine changes.
import { execFileSync, spawnSync } from "node:child_process";
import {
  closeSync,
  ftruncateSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  readdirSync,
  rmSync,
  utimesSync,
  writeFileSync,
} from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { buildServer } from "../../service/src/app.js";
import { By, appEnvironment, makeHome, makeSteamLibrary, startApp, until } from "../harness/app.js";
import { appBinary, repoRoot } from "../harness/paths.js";
import { startXvfb } from "../harness/xvfb.js";

const SERVICE = "http://127.0.0.1:3000";
const PLAYER_HOME = "/home/player";
const outDir = path.join(repoRoot, "docs", "screenshots");
const FULL = { width: 1080, height: 700 };
const SMALL = { width: 860, height: 560 };

async function admin(method, route, body) {
  const response = await fetch(SERVICE + route, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${method} ${route}: ${response.status}`);
  return response.status === 204 ? null : response.json();
}

// A desktop entry that swallows the sign-in page, so no real browser opens.
function quietBrowser(dirs) {
  const apps = path.join(dirs.data, "applications");
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    path.join(apps, "quiet-browser.desktop"),
    "[Desktop Entry]\nType=Application\nName=Quiet\nExec=/bin/true %u\n" +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
  );
  writeFileSync(
    path.join(dirs.config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=quiet-browser.desktop\n" +
      "x-scheme-handler/https=quiet-browser.desktop\n",
  );
}

// Replays chosen so that the log gets lines of every level; all old enough to have settled.
function fillReplays(folder) {
  const files = {
    "01-ranked.replay": "MATCH:alpha\nfirst team's recording\n",
    "02-ranked-copy.replay": "MATCH:alpha\nfirst team's recording\n",
    "03-practice.replay": "SKIP practice round\n",
    "04-broken.replay": "BAD header\n",
    "06-busy.replay": "MATCH:gamma\nsent while the service is busy\n",
    "07-teammate.replay": "MATCH:alpha\nsecond team's recording\n",
  };
  const old = new Date(Date.now() - 3600_000);
  for (const [name, text] of Object.entries(files)) {
    const file = path.join(folder, name);
    writeFileSync(file, text);
    utimesSync(file, old, old);
  }
  // Sparse: takes no disk space but is over the 40 MiB limit.
  const huge = path.join(folder, "05-huge.replay");
  const fd = openSync(huge, "w");
  ftruncateSync(fd, 41 * 1024 * 1024);
  closeSync(fd);
  utimesSync(huge, old, old);
}

const probe =
  process.env.FRAME_PROBE ?? path.join(repoRoot, "build-bench", "helpers", "frame_probe");
const FRAME = { width: 1080, height: 700 };
const SURFACE = [50, 56, 77]; // --surface: the loading card

function framePng(raw, name) {
  const file = path.join(outDir, `${name}.png`);
  execFileSync("/usr/bin/convert", [
    "-size",
    `${FRAME.width}x${FRAME.height}`,
    "-depth",
    "8",
    `bgra:${raw}`,
    "-alpha",
    "off",
    file,
  ]);
  console.log(file);
}

// One start without WebDriver, every frame recorded: the first, and the first showing the card.
function startFrames(display, dirs) {
  const frames = mkdtempSync(path.join(os.tmpdir(), "orvane-frames-"));
  try {
    const out = execFileSync(probe, ["frames", frames, "10", "--", appBinary], {
      env: appEnvironment(dirs, display, { ZOR_AUTOMATION: undefined }),
      encoding: "utf8",
    });
    const light = Number(/light_frames (\d+)/.exec(out)[1]);
    console.log(`start: ${light} light frames; ${out.match(/^frame /gm)?.length ?? 0} frames`);
    const files = readdirSync(frames)
      .filter((name) => name.endsWith(".bgra"))
      .sort()
      .map((name) => path.join(frames, name));
    if (files.length === 0) throw new Error("the start drew no frame");
    framePng(files[0], "first-frame");
    const centre = ((FRAME.height / 2) * FRAME.width + FRAME.width / 2) * 4;
    const loading = files.find((file) => {
      const [b, g, r] = readFileSync(file).subarray(centre, centre + 3);
      return r === SURFACE[0] && g === SURFACE[1] && b === SURFACE[2];
    });
    if (!loading) throw new Error("no recorded frame shows the loading card");
    framePng(loading, "loading");
  } finally {
    rmSync(frames, { recursive: true });
  }
}

async function main() {
  mkdirSync(outDir, { recursive: true });
  const dirs = makeHome("", { at: PLAYER_HOME });
  const folder = makeSteamLibrary(dirs);
  const xvfb = await startXvfb();
  startFrames(xvfb.display, dirs);
  const service = buildServer({ log: () => {} });
  await service.listen({ host: "127.0.0.1", port: 3000 });
  let app;
  try {
    quietBrowser(dirs);
    fillReplays(folder);
    app = await startApp({ dirs, display: xvfb.display });
    const { driver } = app;

    async function resize(size) {
      await driver.manage().window().setRect(size);
      await driver.wait(
        async () =>
          (await driver.executeScript("return [innerWidth, innerHeight]")).join() ===
          `${size.width},${size.height}`,
        5000,
        `window did not reach ${size.width}x${size.height}`,
      );
      await sleep(300);
    }

    // What the X screen shows of the window (it sits at the top left of the bare display).
    async function shot(name) {
      await sleep(400); // let the last change paint
      const [width, height] = await driver.executeScript("return [innerWidth, innerHeight]");
      const file = path.join(outDir, `${name}.png`);
      execFileSync("/usr/bin/import", [
        "-display",
        xvfb.display,
        "-window",
        "root",
        "-crop",
        `${width}x${height}+0+0`,
        "+repage",
        file,
      ]);
      console.log(file);
    }

    await driver.wait(until.elementLocated(By.css(".pane-folder .lede code")), 15000);
    await driver.executeScript("document.activeElement?.blur()");
    await resize(FULL);
    await shot("signed-out");
    await resize(SMALL);
    await shot("signed-out-small");
    await resize(FULL);

    // Keyboard focus: tab to the Steam button.
    await driver.actions().sendKeys("\uE004").perform();
    await shot("focus-ring");

    await driver.findElement(By.css(".cta.steam")).click();
    const codeEl = await driver.wait(until.elementLocated(By.css(".steam-code")), 15000);
    const code = await codeEl.getText();
    await shot("steam-waiting");

    await admin("POST", "/__admin/steam/approve", {
      user_code: code,
      steam_id: "76561190000000042",
      display_name: "Player",
    });
    await driver.wait(
      until.elementTextIs(driver.findElement(By.css(".pane-auth h1")), "Signed in"),
      15000,
    );
    await shot("signed-in");

    // One busy answer gives an "error" line; the file is tried again on a later pass.
    await admin("POST", "/__admin/faults", {
      path: "/api/process-replay",
      method: "POST",
      times: 1,
      status: 503,
      body: { error: "Service unavailable." },
    });
    await driver.findElement(By.css(".check input")).click();
    await driver.findElement(By.css(".actions .cta")).click();
    await driver.wait(
      async () =>
        (await driver.executeScript(
          `const levels = [...document.querySelectorAll(".log li")].map((li) => li.className);
           const text = document.querySelector(".log").textContent;
           return ["log-info", "log-ok", "log-warn", "log-error"].every((l) => levels.includes(l))
             && [1, 2, 3, 4, 5, 6, 7].every((n) => text.includes("0" + n + "-"));`,
        )) === true,
      90000,
      "log did not fill with every level",
    );
    await driver.executeScript("document.activeElement?.blur()");
    await shot("log-filled");
    await resize(SMALL);
    await shot("log-filled-small");
    await resize(FULL);
  } finally {
    await app?.stop();
    await service.close();
    xvfb.stop();
  }
}

if (process.env.ORVANE_SHOTS_PRIVATE_HOME === "1") {
  main().catch((error) => {
    console.error(error);
    process.exitCode = 1;
  });
} else {
  // An empty /home of our own, holding only the player's home.
  const script = fileURLToPath(import.meta.url);
  const inner = `mount -t tmpfs tmpfs /home && mkdir -m 700 ${PLAYER_HOME} && exec node "$0"`;
  const { status } = spawnSync(
    "unshare",
    ["--mount", "--propagation", "private", "--fork", "sh", "-c", inner, script],
    {
      stdio: "inherit",
      env: { ...process.env, ORVANE_SHOTS_PRIVATE_HOME: "1" },
    },
  );
  process.exitCode = status ?? 1;
}
