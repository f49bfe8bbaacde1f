// The Debian package, installed with apt on this machine: its files, its executable, and the
// window that its menu entry opens. Needs root (apt, namespaces) and the package built by
// scripts/package.sh. Run: node --test tests/package/
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const root = new URL("../..", import.meta.url).pathname.replace(/\/$/, "");
const packages = join(root, "build-production/packages");
const name = "orvane-autouploader";
const appId = "com.zadivezodadodor.app";
const binary = "/usr/bin/zor_auto_uploader";
const desktopFile = `/usr/share/applications/${appId}.desktop`;

const run = (command, args, options = {}) =>
  execFileSync(command, args, { encoding: "utf8", maxBuffer: 64 << 20, stdio: "pipe", ...options });
const aptEnv = { ...process.env, DEBIAN_FRONTEND: "noninteractive", DEBCONF_NOWARNINGS: "yes" };
const installed = () =>
  spawnSync("dpkg-query", ["-W", "-f=${db:Status-Status}", name], { encoding: "utf8" }).stdout ===
  "installed";

function debFile(suffix) {
  const file = readdirSync(packages).find(
    (f) => f.startsWith(`${name}${suffix}_`) && f.endsWith(".deb"),
  );
  assert.ok(file, `no ${name}${suffix} package in ${packages}: run scripts/package.sh`);
  return join(packages, file);
}

function desktopEntry(text) {
  const entry = {};
  for (const line of text.split("\n")) {
    const match = /^([A-Za-z]+)=(.*)$/.exec(line);
    if (match) entry[match[1]] = match[2];
  }
  return entry;
}

// _NET_WM_ICON as xprop prints it with format 32c: width, height, then width*height pixels, repeated.
function iconSizes(xpropLine) {
  const values = xpropLine
    .replace(/^[^=]*=/, "")
    .split(",")
    .map(Number);
  const sizes = [];
  for (let i = 0; i < values.length;) {
    const [width, height] = [values[i], values[i + 1]];
    assert.ok(width > 0 && height > 0, `icon header at ${i}: ${width} x ${height}`);
    sizes.push([width, height]);
    i += 2 + width * height;
    assert.ok(i <= values.length, "icon data shorter than its header says");
  }
  return sizes;
}

describe("installed package", () => {
  const deb = debFile("");
  const dbgsym = debFile("-dbgsym");
  let probe;

  before(() => {
    // apt installs the package and the libraries it depends on; an installed copy of the same
    // version is replaced by the one just built.
    const reinstall = installed() ? ["--reinstall"] : [];
    run("apt-get", ["install", "-y", "-qq", "--no-install-recommends", ...reinstall, deb, dbgsym], {
      env: aptEnv,
      stdio: ["ignore", "ignore", "inherit"],
    });
  });

  after(() => {
    run("apt-get", ["purge", "-y", "-qq", name, `${name}-dbgsym`], {
      env: aptEnv,
      stdio: ["ignore", "ignore", "inherit"],
    });
    assert.equal(existsSync(binary), false, "the executable outlived the package");
    assert.equal(existsSync(desktopFile), false, "the menu entry outlived the package");
    if (probe) rmSync(probe, { recursive: true, force: true });
  });

  it("holds the executable, menu entry, metadata, icons, manual and Debian documents", () => {
    const files = new Set(run("dpkg", ["-L", name]).split("\n"));
    const expected = [
      binary,
      desktopFile,
      `/usr/share/metainfo/${appId}.metainfo.xml`,
      ...[32, 48, 64, 128, 256, 512].map(
        (s) => `/usr/share/icons/hicolor/${s}x${s}/apps/${appId}.png`,
      ),
      `/usr/share/icons/hicolor/scalable/apps/${appId}.svg`,
      "/usr/share/man/man1/zor_auto_uploader.1.gz",
      `/usr/share/doc/${name}/copyright`,
      `/usr/share/doc/${name}/changelog.Debian.gz`,
    ];
    for (const file of expected) assert.ok(files.has(file), `${file} is not in the package`);
    // Each PNG is the size its folder says (bytes 16-23 of a PNG: width, height).
    for (const file of expected.filter((f) => f.endsWith(".png"))) {
      const size = Number(/(\d+)x\d+/.exec(file)[1]);
      const header = readFileSync(file);
      assert.deepEqual([header.readUInt32BE(16), header.readUInt32BE(20)], [size, size], file);
    }
  });

  it("depends on the libraries the executable links, as dpkg-shlibdeps found them", () => {
    const depends = run("dpkg-query", ["-W", "-f=${Depends}", name]);
    for (const library of [
      "libwebkit2gtk-4.1-0",
      "libgtk-3-0",
      "libsoup-3.0-0",
      "libbrotli1",
      "libc6",
    ])
      assert.match(
        depends,
        new RegExp(`(^|, )${library.replace(/[.+]/g, "\\$&")}( |,|$)`),
        depends,
      );
    // Every library it needs resolves on the system, none from the source or build tree.
    const ldd = run("ldd", [binary]);
    assert.doesNotMatch(ldd, /not found/);
    assert.ok(!ldd.includes(root), ldd);
  });

  it("installs a stripped, hardened executable with its symbols in the -dbgsym package", () => {
    const dynamic = run("readelf", ["-d", "-W", binary]);
    assert.doesNotMatch(dynamic, /\((RPATH|RUNPATH)\)/, "a library search path is built in");
    assert.match(dynamic, /\(FLAGS_1\).*\bNOW\b/, "not linked with immediate binding");
    assert.match(dynamic, /\(FLAGS_1\).*\bPIE\b/, "not position independent");
    const headers = run("readelf", ["-l", "-W", binary]);
    assert.match(headers, /GNU_RELRO/);
    const sections = run("readelf", ["-S", "-W", binary]);
    assert.doesNotMatch(sections, /\.debug_info/, "debug information left in the executable");
    assert.match(sections, /\.gnu_debuglink/);
    const symbols = run("readelf", ["--dyn-syms", "-W", binary]);
    assert.match(symbols, /__\w+_chk@/, "no fortified calls");
    assert.match(symbols, /__stack_chk_fail@/, "no stack protector");

    const buildId = /Build ID: ([0-9a-f]+)/.exec(run("readelf", ["-n", binary]))[1];
    const debugFile = `/usr/lib/debug/.build-id/${buildId.slice(0, 2)}/${buildId.slice(2)}.debug`;
    assert.ok(
      run("dpkg", ["-L", `${name}-dbgsym`])
        .split("\n")
        .includes(debugFile),
      debugFile,
    );
    assert.match(run("readelf", ["-S", "-W", debugFile]), /\.debug_info/);
  });

  it("names no file of the source or build tree inside the executable", () => {
    const strings = run("strings", ["-a", binary]);
    assert.ok(!strings.includes(root), `the executable mentions ${root}`);
  });

  describe("started from its menu entry with the source tree hidden", () => {
    const facts = {};
    let entry;

    before(() => {
      entry = desktopEntry(readFileSync(desktopFile, "utf8"));
      assert.doesNotMatch(entry.Exec, /%/, "the test runs Exec without field codes");
      probe = mkdtempSync(join(tmpdir(), "orvane-installed-"));
      // The probe runs from a copy: the source tree disappears inside the namespace.
      const script = join(probe, "probe.sh");
      copyFileSync(join(root, "tests/package/probe-installed.sh"), script);
      const result = spawnSync(
        "unshare",
        ["--net", "--mount", "--fork", "bash", script, root, probe, entry.Exec],
        {
          encoding: "utf8",
          timeout: 240_000,
        },
      );
      const read = (file) =>
        existsSync(join(probe, file)) ? readFileSync(join(probe, file), "utf8") : "";
      // What the window showed, for a look when something fails.
      if (existsSync(join(probe, "window.png")))
        copyFileSync(
          join(probe, "window.png"),
          join(root, "build-production/installed-window.png"),
        );
      for (const file of [
        "error",
        "opened",
        "xprop",
        "icon",
        "xwininfo",
        "colours",
        "exe",
        "state",
        "app.log",
      ])
        facts[file] = read(file);
      assert.equal(
        result.status,
        0,
        `probe failed: ${facts.error}${result.stderr}\n${facts["app.log"]}`,
      );
    });

    it("runs the installed executable", () => {
      assert.equal(facts.exe.trim(), binary);
      assert.equal(facts.state.trim(), "running", facts["app.log"]);
    });

    it("titles the window with the product name", () => {
      assert.match(facts.xprop, /^_NET_WM_NAME\(UTF8_STRING\) = "Orvane - AutoUploader"$/m);
      assert.match(facts.xprop, /^WM_NAME\(\w+\) = "Orvane - AutoUploader"$/m);
    });

    it("opens the window at 1080 x 700", () => {
      assert.match(facts.xwininfo, /Width: 1080\n/);
      assert.match(facts.xwininfo, /Height: 700\n/);
    });

    it("gives the window the class the menu entry names, so docks group it", () => {
      const wmClass = /^WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"$/m.exec(facts.xprop);
      assert.ok(wmClass, facts.xprop);
      assert.ok(entry.StartupWMClass, "the menu entry names no window class");
      assert.deepEqual([wmClass[1], wmClass[2]], [entry.StartupWMClass, entry.StartupWMClass]);
    });

    it("shows the installed theme icon in several sizes", () => {
      const sizes = iconSizes(facts.icon);
      for (const [width, height] of sizes) assert.equal(width, height);
      const widths = sizes.map(([width]) => width);
      assert.ok(widths.includes(32), `sizes: ${widths}`);
      // The embedded icon is 32x32 only: a larger one comes from the installed icon theme.
      assert.ok(
        widths.some((w) => w >= 48),
        `only the embedded icon: ${widths}`,
      );
    });

    it("loads the interface, which asks the native side for the replay folder", () => {
      assert.match(facts.opened, /^libraryfolders\.vdf$/m, "the library list was never read");
      assert.ok(Number(facts.colours) > 1, "the window is a single colour");
    });
  });
});
