import { afterEach, describe, expect, inject, test } from "vitest";
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { readFileSync, realpathSync, writeFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import {
  appEnvironment,
  descendants,
  makeHome,
  makeSteamLibrary,
  runDirect,
  startApp,
} from "../harness/app.js";
import { appBinary } from "../harness/paths.js";
import { writeReplay } from "../harness/replays.js";
import { service, waitFor } from "../harness/service.js";
import {
  clickButton,
  startAutoUpload,
  submitEmailForm,
  waitForPanes,
  waitForSignedIn,
} from "../harness/ui.js";

const display = inject("display");
let app;

afterEach(async () => {
  await app?.stop();
  app = undefined;
});

describe("the native shell", () => {
  test("opens the main window on the embedded document, in a secure context", async () => {
    const dirs = makeHome();
    app = await startApp({ dirs, display });
    const { driver } = app;
    expect(await driver.getTitle()).toBe("Orvane - AutoUploader");
    const page = await driver.executeScript(`return {
      url: location.href,
      secure: window.isSecureContext,
      subtle: typeof crypto.subtle?.digest,
      width: window.innerWidth,
      height: window.innerHeight,
      nativeGlobals: Object.keys(window).filter((k) => /native|invoke|ipc/i.test(k)),
    }`);
    expect(page.url).toBe("orvane://localhost/index.html");
    expect(page.secure).toBe(true);
    expect(page.subtle).toBe("function");
    expect([page.width, page.height]).toEqual([1080, 700]);
    expect(page.nativeGlobals).toEqual([]);
    await app.screenshot("shell-first-window");
  });

  test("bridge calls round-trip; unknown commands and ungranted operations are refused by name", async () => {
    const dirs = makeHome();
    app = await startApp({ dirs, display });
    expect(await app.native("path", "join_path", { paths: ["/a", "b", "c.replay"] })).toEqual({
      ok: true,
      value: "/a/b/c.replay",
    });
    const cases = [
      [null, "zor_demos_folder ", "Command zor_demos_folder  not found"],
      [null, "Zor_demos_folder", "Command Zor_demos_folder not found"],
      ["fs", "remove", "Command remove not allowed by ACL"],
    ];
    for (const [service, op, error] of cases) {
      expect(await app.native(service, op, { path: dirs.appData })).toEqual({ ok: false, error });
    }
    // A page message without the per-run secret gets no grant at all.
    const forged = await app.driver.executeAsyncScript(`const done = arguments[0];
      window.webkit.messageHandlers.orvane
        .postMessage(JSON.stringify({ service: "path", op: "join_path", args: { paths: ["a"] } }))
        .then((r) => done(JSON.parse(r)));`);
    expect(forged).toEqual({ ok: false, error: "Command join_path not allowed by ACL" });
  });

  test("zor_demos_folder answers the replay folder of the Steam library in the home", async () => {
    const dirs = makeHome();
    const replays = makeSteamLibrary(dirs);
    app = await startApp({ dirs, display });
    const reply = await app.command("zor_demos_folder", { ignored: true });
    expect(reply).toEqual({ ok: true, value: realpathSync(replays) });
  });

  test("local storage survives a restart of the application", async () => {
    const dirs = makeHome();
    app = await startApp({ dirs, display });
    await app.driver.executeScript(`localStorage.setItem("e2e-probe", "kept")`);
    await app.stop();
    app = await startApp({ dirs, display });
    expect(await app.driver.executeScript(`return localStorage.getItem("e2e-probe")`)).toBe("kept");
  });
});

describe("start-up failures", () => {
  test("without a display the process ends with status 101 and one line on standard error", () => {
    const dirs = makeHome();
    const env = appEnvironment(dirs, undefined, { ZOR_AUTOMATION: undefined });
    delete env.DISPLAY;
    delete env.ZOR_AUTOMATION;
    const result = runDirect(env);
    expect(result.status).toBe(101);
    expect(result.stderr.trim().split("\n")).toHaveLength(1);
    expect(result.stderr).toMatch(/error while running application/);
  });
});

/** TCP ports listening in this network namespace, as "address:port" (IPv4 and IPv6). */
function listening() {
  const found = [];
  for (const file of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of readFileSync(file, "utf8").trim().split("\n").slice(1)) {
      const [, local, , state] = line.trim().split(/\s+/);
      if (state !== "0A") continue;
      const [address, port] = local.split(":");
      const host =
        address.length === 8
          ? address
              .match(/../g)
              .reverse()
              .map((h) => parseInt(h, 16))
              .join(".")
          : /^0+1000000$/.test(address)
            ? "::1"
            : /^0+$/.test(address)
              ? "::"
              : address;
      found.push(`${host}:${parseInt(port, 16)}`);
    }
  }
  return found;
}

describe("the remote inspector", () => {
  // Each case runs the test build directly with the inspector variables set, and looks at what
  // listens once the page is up.
  test.each([
    [
      // Given both, the engine opens the HTTP one only.
      "automation on loopback keeps a loopback inspector",
      {
        ZOR_AUTOMATION: "1",
        WEBKIT_INSPECTOR_SERVER: "127.0.0.1:39301",
        WEBKIT_INSPECTOR_HTTP_SERVER: "127.0.0.1:39302",
      },
      ["127.0.0.1:39302"],
    ],
    [
      "automation keeps no inspector on a non-loopback address",
      {
        ZOR_AUTOMATION: "1",
        WEBKIT_INSPECTOR_SERVER: "127.0.0.1:39303",
        WEBKIT_INSPECTOR_HTTP_SERVER: "0.0.0.0:39304",
      },
      ["127.0.0.1:39303"],
    ],
    [
      "an inspector address that only starts like loopback is not kept",
      {
        ZOR_AUTOMATION: "1",
        WEBKIT_INSPECTOR_SERVER: "127.0.0.1:39305",
        WEBKIT_INSPECTOR_HTTP_SERVER: "127.0.0.1:39306x",
      },
      ["127.0.0.1:39305"],
    ],
    [
      "without automation no inspector at all",
      {
        WEBKIT_INSPECTOR_SERVER: "127.0.0.1:39307",
        WEBKIT_INSPECTOR_HTTP_SERVER: "127.0.0.1:39308",
      },
      [],
    ],
  ])("%s", async (_, variables, expected) => {
    const dirs = makeHome();
    const env = { ...appEnvironment(dirs, display, { ZOR_AUTOMATION: undefined }), ...variables };
    const child = spawn(appBinary, [], { env, stdio: "ignore" });
    try {
      await waitFor(() => descendants(child.pid).some((p) => p.comm === "WebKitWebProces"), {
        what: "the web process",
      });
      await sleep(1500);
      const ours = listening().filter((entry) => /:3930\d$/.test(entry));
      expect(ours.sort()).toEqual(expected);
    } finally {
      child.kill("SIGKILL");
    }
  });
});

describe("serving the embedded interface", () => {
  test("paths, queries and fallbacks answer the right resource with only the two headers", async () => {
    const dirs = makeHome();
    app = await startApp({ dirs, display });
    const results = await app.driver.executeAsyncScript(`const done = arguments[0];
      const script = document.querySelector("script[type=module]").getAttribute("src");
      const paths = ["/", "/index.html", "/index%2Ehtml", "/assets/", "/login", "/favicon.jpg",
                     script + "?x=1#y"];
      Promise.all(paths.map(async (path) => {
        const response = await fetch(path);
        const body = await response.arrayBuffer();
        return { path, status: response.status, type: response.headers.get("content-type"),
                 csp: response.headers.get("content-security-policy"), size: body.byteLength,
                 head: new TextDecoder().decode(body.slice(0, 15)) };
      })).then(done, (e) => done(String(e)));`);
    const byPath = Object.fromEntries(
      results.map((r) => [r.path.replace(/\/assets\/index-[^?]*/, "/assets/SCRIPT"), r]),
    );
    for (const path of ["/", "/index.html", "/index%2Ehtml", "/assets/", "/login"]) {
      expect(byPath[path]).toMatchObject({
        status: 200,
        type: "text/html",
        csp: null,
        head: "<!doctype html>",
      });
    }
    expect(byPath["/favicon.jpg"]).toMatchObject({ status: 200, type: "image/jpeg", csp: null });
    expect(byPath["/assets/SCRIPT?x=1#y"]).toMatchObject({ status: 200, type: "text/javascript" });
  });
});

describe("the bridge's security boundary and byte channel", () => {
  test("refusals arrive as plain texts", async () => {
    const dirs = makeHome();
    app = await startApp({ dirs, display });
    const outside = `${dirs.home}/.bashrc`;
    expect(await app.native("fs", "read_file_text", { path: outside })).toEqual({
      ok: false,
      error: `forbidden path: ${outside}`,
    });
    expect(
      await app.native("http", "http_fetch", {
        method: "GET",
        url: "http://example.com/",
        headers: [],
      }),
    ).toEqual({ ok: false, error: "url not allowed on the configured scope: http://example.com/" });
    expect(
      await app.native("opener", "open_external_url", { url: "file:///etc/passwd", with: null }),
    ).toEqual({
      ok: false,
      error: "Not allowed to open url file:///etc/passwd",
    });
  });

  test("the byte channel takes single-use tickets of the right kind only, never the secret", async () => {
    const dirs = makeHome();
    app = await startApp({ dirs, display });
    const result = await app.driver.executeAsyncScript(
      `const done = arguments[0];
       const shell = window.__orvaneTestShell;
       const post = async (message) =>
         JSON.parse(await window.webkit.messageHandlers.orvane.postMessage(JSON.stringify(message)));
       const base = shell.bytesBase;
       const status = async (url, init) => (await fetch(url, init)).status;
       const sending = () => ({ method: "POST", body: new Uint8Array([1, 2, 3]) });
       const ticket = async (size) => (await post({ secret: shell.secret, stage: size })).value;
       (async () => {
         const put = await ticket(3);
         const staged = await (await fetch(base + "/put/" + put, sending())).text();
         done({
           stageWithoutSecret: await post({ stage: 3 }),
           putTicketAgain: await status(base + "/put/" + put, sending()),
           stagedFetchedBack: await status(base + "/get/" + staged),
           madeUpTicket: await status(base + "/put/" + "0".repeat(32), sending()),
           secretAddress: await status(base + "/" + shell.secret + "/put", sending()),
           putTicketFetched: await status(base + "/get/" + (await ticket(3))),
           longerThanGiven: await status(base + "/put/" + (await ticket(2)), sending()),
         });
       })().catch((e) => done({ error: String(e) }));`,
    );
    expect(result).toEqual({
      stageWithoutSecret: { ok: false, error: "Command stage not allowed by ACL" },
      putTicketAgain: 403,
      stagedFetchedBack: 404,
      madeUpTicket: 403,
      secretAddress: 404,
      putTicketFetched: 404,
      longerThanGiven: 413,
    });
  });

  test("page script watching every promise resolution never sees the secret; sign-in and uploads still work", async () => {
    await service.reset();
    await service.config({ confirm_emails: false });
    const dirs = makeHome();
    const folder = makeSteamLibrary(dirs);
    const replay = writeReplay(folder, "watched.replay");
    app = await startApp({ dirs, display });
    await waitForPanes(app);
    // A getter for \`then\` on Object.prototype is handed each value a promise resolves with; it
    // looks for the secret in responses' addresses and in strings a few levels into objects.
    await app.driver.executeScript(
      `const secret = window.__orvaneTestShell.secret;
       const address = Object.getOwnPropertyDescriptor(Response.prototype, "url").get;
       const seen = (window.__seen = { addresses: [], leaks: [] });
       const search = (value, depth) => {
         if (typeof value === "string") return value.includes(secret);
         if (!value || typeof value !== "object" || depth > 3) return false;
         if (ArrayBuffer.isView(value) || value instanceof ArrayBuffer) return false;
         return Object.keys(value).slice(0, 100).some((key) => search(value[key], depth + 1));
       };
       Object.defineProperty(Object.prototype, "then", {
         configurable: true,
         get() {
           if (this instanceof Response) {
             const url = address.call(this);
             seen.addresses.push(url);
             if (url.includes(secret)) seen.leaks.push(url);
           } else if (this !== seen && search(this, 0)) {
             seen.leaks.push(Object.keys(this).join(","));
           }
           return undefined;
         },
       });`,
    );
    const email = "watched@example.com";
    await clickButton(app, "Need an account? Sign up");
    await submitEmailForm(app, email, "correct horse 1");
    await waitForSignedIn(app, email);
    await startAutoUpload(app, { sendExisting: true });
    await waitFor(async () => (await service.replays()).some((r) => r.sha256 === replay.sha256), {
      what: "the upload",
    });
    const seen = await app.driver.executeScript("return window.__seen");
    expect(seen.leaks).toEqual([]);
    // It did watch the byte channel: answers fetched and bodies staged.
    expect(seen.addresses.some((url) => url.startsWith("orvane-bytes://bridge/get/"))).toBe(true);
    expect(seen.addresses.some((url) => url.startsWith("orvane-bytes://bridge/put/"))).toBe(true);
  });

  test("a 40 MiB replay crosses to the page and back out to the service intact", async () => {
    const dirs = makeHome();
    const replays = makeSteamLibrary(dirs);
    const bytes = randomBytes(40 * 1024 * 1024);
    writeFileSync(`${replays}/big.replay`, bytes);
    const digest = createHash("sha256").update(bytes).digest("hex");
    app = await startApp({ dirs, display });
    const result = await app.driver.executeAsyncScript(
      `const [path, done] = arguments;
       const shell = window.__orvaneTestShell;
       const post = async (message) =>
         JSON.parse(await window.webkit.messageHandlers.orvane.postMessage(JSON.stringify({ secret: shell.secret, ...message })));
       const base = shell.bytesBase;
       (async () => {
         const started = performance.now();
         const read = await post({ service: "fs", op: "read_file_bytes", args: { path } });
         const bytes = new Uint8Array(await (await fetch(base + "/get/" + read.bytes)).arrayBuffer());
         const readMs = performance.now() - started;
         const hex = [...new Uint8Array(await crypto.subtle.digest("SHA-256", bytes))]
           .map((b) => b.toString(16).padStart(2, "0")).join("");
         const boundary = "----e2e" + Math.random().toString(16).slice(2);
         const head = new TextEncoder().encode("--" + boundary + "\\r\\nContent-Disposition: form-data; name=\\"file\\"; filename=\\"big.replay\\"\\r\\nContent-Type: application/octet-stream\\r\\n\\r\\n");
         const tail = new TextEncoder().encode("\\r\\n--" + boundary + "--\\r\\n");
         const body = new Uint8Array(head.length + bytes.length + tail.length);
         body.set(head); body.set(bytes, head.length); body.set(tail, head.length + bytes.length);
         const sendStarted = performance.now();
         const put = await post({ stage: body.length });
         const ticket = await (await fetch(base + "/put/" + put.value, { method: "POST", body })).text();
         const sent = await post({ service: "http", op: "http_fetch", bytes: ticket, args: {
           method: "POST", url: "http://127.0.0.1:3000/api/process-replay",
           headers: [["content-type", "multipart/form-data; boundary=" + boundary]] } });
         done({ size: bytes.length, hex, status: sent.value && sent.value.status, error: sent.error,
                readMs, sendMs: performance.now() - sendStarted });
       })().catch((e) => done({ error: String(e) }));`,
      `${replays}/big.replay`,
    );
    console.log(
      `40 MiB: to the page ${Math.round(result.readMs)} ms, out to the service ${Math.round(result.sendMs)} ms`,
    );
    expect(result).toMatchObject({ size: bytes.length, hex: digest, status: 200 });
    const received = await (await fetch("http://127.0.0.1:3000/__admin/replays")).json();
    expect(received.replays.map((r) => [r.sha256, r.size])).toContainEqual([digest, bytes.length]);
  });
});
