// At a desktop scale of 2 (a 4K screen) the window opens at twice the pixels, draws its text at
// that resolution rather than enlarging a small drawing, and offers the desktop an icon big
// enough for it.
import { afterEach, expect, inject, test } from "vitest";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, readdirSync } from "node:fs";
import path from "node:path";
import { appEnvironment, launchDirect, makeHome, makeSteamLibrary } from "../harness/app.js";
import { repoRoot } from "../harness/paths.js";
import { waitFor } from "../harness/service.js";
import { settledDrawing } from "../harness/screen.js";
import { startXvfb } from "../harness/xvfb.js";

const display = inject("display");
const stops = [];

afterEach(async () => {
  while (stops.length) await stops.pop()();
});

/** The icon theme as the package installs it, in a folder of its own. */
function installedIcons(dirs) {
  const share = path.join(dirs.home, "share");
  const icons = path.join(repoRoot, "src/config/icons");
  for (const file of readdirSync(icons).filter((name) => /^\d+x\d+\.png$/.test(name))) {
    const folder = path.join(share, "icons/hicolor", file.replace(".png", ""), "apps");
    mkdirSync(folder, { recursive: true });
    copyFileSync(path.join(icons, file), path.join(folder, "com.zadivezodadodor.app.png"));
  }
  return `${share}:/usr/share`;
}

function x(screen, ...args) {
  return execFileSync(args[0], args.slice(1), {
    env: { ...process.env, DISPLAY: screen },
    maxBuffer: 64 * 1024 * 1024,
  });
}

/** Starts the window on `screen`; answers its X window id and size once its panes are drawn. */
async function open(dirs, screen, env) {
  const app = launchDirect(appEnvironment(dirs, screen, { ZOR_AUTOMATION: undefined, ...env }));
  stops.push(() => app.stop());
  const id = await waitFor(
    () => {
      try {
        return x(screen, "xdotool", "search", "--name", "^Orvane - AutoUploader$")
          .toString()
          .trim();
      } catch {
        return null;
      }
    },
    { what: "the window" },
  );
  const geometry = x(screen, "xdotool", "getwindowgeometry", id).toString();
  const [, width, height] = geometry.match(/Geometry: (\d+)x(\d+)/).map(Number);
  const pixels = await settledDrawing(screen, { width, height });
  return { id, width, height, pixels };
}

/** Grey levels of a rectangle of an RGB capture `width` pixels wide. */
function greys(pixels, width, { x: left, y: top, w, h }) {
  const rows = [];
  for (let y = top; y < top + h; y++) {
    const row = [];
    for (let x = left; x < left + w; x++) {
      const i = (y * width + x) * 3;
      row.push((pixels[i] + pixels[i + 1] + pixels[i + 2]) / 3);
    }
    rows.push(row);
  }
  return rows;
}

/**
 * How sharp the glyphs of a rectangle are: the steepest step between neighbouring pixels, as a
 * share of the rectangle's contrast, and the share of inked 2x2 blocks that are not one flat
 * colour (a drawing enlarged pixel by pixel is made of flat blocks only).
 */
function sharpness(rows) {
  const all = rows.flat();
  const low = Math.min(...all);
  const contrast = Math.max(...all) - low;
  let steepest = 0;
  let inked = 0;
  let detailed = 0;
  for (let y = 0; y + 1 < rows.length; y++) {
    for (let x = 0; x + 1 < rows[y].length; x++) {
      steepest = Math.max(steepest, Math.abs(rows[y][x + 1] - rows[y][x]));
      if (y % 2 || x % 2) continue;
      const block = [rows[y][x], rows[y][x + 1], rows[y + 1][x], rows[y + 1][x + 1]];
      if (Math.max(...block) < low + contrast / 4) continue;
      inked++;
      if (Math.max(...block) !== Math.min(...block)) detailed++;
    }
  }
  return { steepest: steepest / contrast, detailed: detailed / inked };
}

test("at GDK_SCALE=2 the window is twice the pixels, its text drawn sharp, its icon big enough", async () => {
  const dirs = makeHome();
  makeSteamLibrary(dirs);
  const env = { XDG_DATA_DIRS: installedIcons(dirs) };
  const normal = await open(dirs, display, env);
  expect([normal.width, normal.height]).toEqual([1080, 700]);
  await stops.pop()();

  const big = await startXvfb({ width: 2400, height: 1600 });
  stops.push(() => big.stop());
  const scaled = await open(dirs, big.display, { ...env, GDK_SCALE: "2" });
  expect([scaled.width, scaled.height]).toEqual([2160, 1400]);
  execFileSync(
    "convert",
    ["-size", "2160x1400", "-depth", "8", "rgb:-", path.join(repoRoot, "e2e/artifacts/hidpi.png")],
    {
      input: scaled.pixels,
    },
  );

  // The heading "Sign in": as sharp at twice the size as at the normal size.
  const heading = { x: 32, y: 32, w: 120, h: 36 };
  const at1 = sharpness(greys(normal.pixels, 1080, heading));
  const at2 = sharpness(
    greys(scaled.pixels, 2160, {
      x: heading.x * 2,
      y: heading.y * 2,
      w: heading.w * 2,
      h: heading.h * 2,
    }),
  );
  expect(at2.steepest).toBeGreaterThan(0.8 * at1.steepest);
  expect(at2.detailed).toBeGreaterThan(0.2);

  // The desktop is offered the theme's icon in sizes that cover 32 and 48 logical pixels at 2x.
  const icons = x(big.display, "xprop", "-id", scaled.id, "_NET_WM_ICON").toString();
  const sizes = [...icons.matchAll(/Icon \((\d+) x \d+\)/g)].map((m) => Number(m[1]));
  expect(sizes).toEqual(expect.arrayContaining([64, 128]));
});
