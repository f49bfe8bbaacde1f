// The view's content policy, applied by the engine to everything the page loads: the interface's
// own script, stylesheet and images load; anything else the page might be made to run or reach
// does not.
import { describe, expect, inject, test } from "vitest";
import { createServer } from "node:net";
import { setTimeout as sleep } from "node:timers/promises";
import { makeHome, startApp } from "../harness/app.js";
import { service } from "../harness/service.js";

const display = inject("display");

/**
 * Runs `attempt` (the body of an async function) in the page and answers what it gave and which
 * directives the engine reported as violated meanwhile.
 */
async function tryInPage(app, attempt) {
  return app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const violated = [];
     const record = (event) => violated.push(event.effectiveDirective);
     document.addEventListener("securitypolicyviolation", record);
     (async () => { ${attempt} })()
       .then((outcome) => outcome, (error) => "rejected: " + error.name)
       .then(async (outcome) => {
         await new Promise((resolve) => setTimeout(resolve, 300));
         document.removeEventListener("securitypolicyviolation", record);
         done({ outcome, violated });
       });`,
  );
}

describe("the content policy of the view", () => {
  test("refuses inline script, foreign connections, frames and plugins; admits the interface's own", async () => {
    const dirs = makeHome();
    const app = await startApp({ dirs, display });
    await service.reset();
    const cases = [
      [
        "an inline script",
        `const script = document.createElement("script");
         script.textContent = "window.__inlineRan = true";
         document.body.append(script);
         return window.__inlineRan === true ? "ran" : "blocked";`,
        { outcome: "blocked", violated: ["script-src-elem"] },
      ],
      [
        "a script from another origin",
        `return await new Promise((resolve) => {
           const script = document.createElement("script");
           script.src = "http://localhost:3000/script.js";
           script.onload = () => resolve("loaded");
           script.onerror = () => resolve("blocked");
           document.body.append(script);
         });`,
        { outcome: "blocked", violated: ["script-src-elem"] },
      ],
      [
        "a fetch to another origin",
        `await fetch("http://localhost:3000/api/e2e-foreign", { mode: "no-cors" });
         return "sent";`,
        { outcome: "rejected: TypeError", violated: ["connect-src"] },
      ],
      [
        "a frame",
        `const frame = document.createElement("iframe");
         frame.src = "orvane://localhost/index.html";
         document.body.append(frame);
         await new Promise((resolve) => setTimeout(resolve, 300));
         return "appended";`,
        { outcome: "appended", violated: ["frame-src"] },
      ],
      [
        "a plugin object",
        `const object = document.createElement("object");
         object.data = "orvane://localhost/favicon.jpg";
         object.type = "application/x-shockwave-flash";
         document.body.append(object);
         await new Promise((resolve) => setTimeout(resolve, 300));
         return "appended";`,
        { outcome: "appended", violated: ["object-src"] },
      ],
      [
        "a fetch to the statistics service",
        `const response = await fetch("http://127.0.0.1:3000/api/e2e-service", { mode: "no-cors" });
         return response.type;`,
        { outcome: "opaque", violated: [] },
      ],
      [
        "a fetch of the interface's own resources",
        `const response = await fetch("/favicon.jpg");
         return response.status;`,
        { outcome: 200, violated: [] },
      ],
      [
        "an image from a data: address, as the honeycomb mask is",
        `return await new Promise((resolve) => {
           const image = new Image();
           image.onload = () => resolve("loaded");
           image.onerror = () => resolve("blocked");
           image.src = "data:image/svg+xml," + encodeURIComponent(
             "<svg xmlns='http://www.w3.org/2000/svg' width='2' height='2'/>");
         });`,
        { outcome: "loaded", violated: [] },
      ],
    ];
    for (const [what, attempt, expected] of cases) {
      expect({ what, ...(await tryInPage(app, attempt)) }).toEqual({ what, ...expected });
    }
    // The refused fetch never left the page; the admitted one arrived.
    expect(await service.requests("/api/e2e-foreign")).toEqual([]);
    expect(await service.requests("/api/e2e-service")).toHaveLength(1);
  });

  test("link hints and a link's click open no connection to another host", async () => {
    // The host is an address here, so the connection itself is what shows; with a name, the
    // name's lookup would already carry the page's data out.
    const connections = [];
    const listener = createServer((socket) => {
      connections.push(socket.remotePort);
      socket.destroy();
    });
    await new Promise((resolve) => listener.listen(0, "127.0.0.1", resolve));
    const target = `https://127.0.0.1:${listener.address().port}`;
    try {
      const app = await startApp({ dirs: makeHome(), display });
      const hints = [
        ["preconnect", `<link rel="preconnect" href="${target}/preconnect">`],
        ["dns-prefetch", `<link rel="dns-prefetch" href="${target}/dns">`],
        ["prefetch", `<link rel="prefetch" href="${target}/prefetch">`],
        ["preload", `<link rel="preload" as="fetch" href="${target}/preload">`],
        ["a link's click", `<a id="away" href="${target}/link">away</a>`],
      ];
      const seen = {};
      for (const [what, markup] of hints) {
        await app.driver.executeScript(
          `document.body.insertAdjacentHTML("beforeend", arguments[0]);
           document.getElementById("away")?.click();`,
          markup,
        );
        await sleep(1000);
        seen[what] = connections.splice(0).length;
      }
      expect(seen).toEqual(Object.fromEntries(hints.map(([what]) => [what, 0])));
    } finally {
      listener.close();
    }
  });

  test("the interface draws with its own stylesheet and the honeycomb mask, with no violation", async () => {
    const dirs = makeHome();
    const app = await startApp({ dirs, display });
    const result = await tryInPage(
      app,
      `const loading = document.createElement("main");
       loading.className = "app-shell";
       document.body.append(loading);
       await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
       const style = getComputedStyle(loading, "::before");
       const drawn = { mask: style.webkitMaskImage.slice(0, 23), sheets: document.styleSheets.length };
       await new Promise((resolve) => setTimeout(resolve, 300));
       loading.remove();
       return drawn;`,
    );
    expect(result).toEqual({
      outcome: { mask: 'url("data:image/svg+xml', sheets: 1 },
      violated: [],
    });
  });
});
