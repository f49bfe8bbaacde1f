// Drags on the real window with real (XTest) pointer input: only a drop from another application
// makes a folder readable, and never writable.
import { afterEach, describe, expect, inject, test } from "vitest";
import { existsSync, realpathSync, writeFileSync } from "node:fs";
import path from "node:path";
import { makeHome, startApp } from "../harness/app.js";
import { drag, startDragSource, tempFolder } from "../harness/pointer.js";

const display = inject("display");
let source;

afterEach(() => {
  source?.stop();
  source = undefined;
});

/** The window's top-left corner on the screen; with no window manager there is no frame. */
async function windowOrigin(app) {
  const { x, y } = await app.driver.manage().window().getRect();
  return { x, y };
}

/** A point inside the view, well away from its controls. */
async function insideView(app) {
  const origin = await windowOrigin(app);
  return { x: origin.x + 540, y: origin.y + 650 };
}

/** What a page call may reach of `folder` and of a file the drag did not offer. */
async function reach(app, folder) {
  const note = path.join(folder, "note.txt");
  const list = await app.native("fs", "list_directory", { path: folder });
  const read = await app.native("fs", "read_file_text", { path: note });
  const write = await app.native("fs", "write_file_text", { path: note, text: "changed" });
  const mkdir = await app.native("fs", "make_directory", { path: path.join(folder, "made") });
  const passwd = await app.native("fs", "read_file_text", { path: "/etc/passwd" });
  return {
    list: list.ok,
    read: read.ok,
    write: write.ok,
    mkdir: mkdir.ok,
    passwd: passwd.ok,
    writeError: write.error,
  };
}

const NOTHING = { list: false, read: false, write: false, mkdir: false, passwd: false };

/**
 * Puts a draggable element in the page whose drag carries `uri` as text/uri-list, and counts
 * the drag events the page sees. Answers the element's centre on the screen.
 */
async function pageDragSource(app, uri) {
  const origin = await windowOrigin(app);
  const rect = await app.driver.executeScript(
    `const uri = arguments[0];
     const box = document.createElement("div");
     box.id = "e2e-drag";
     box.draggable = true;
     box.textContent = "drag me";
     Object.assign(box.style, { position: "fixed", left: "20px", top: "20px", width: "120px",
       height: "60px", background: "#fff", color: "#000", zIndex: 9999 });
     window.__e2eDrag = { started: 0, over: 0, ended: 0 };
     box.addEventListener("dragstart", (event) => {
       window.__e2eDrag.started++;
       event.dataTransfer.setData("text/uri-list", uri);
       event.dataTransfer.effectAllowed = "copy";
     });
     box.addEventListener("dragend", () => window.__e2eDrag.ended++);
     document.addEventListener("dragover", (event) => { window.__e2eDrag.over++; event.preventDefault(); });
     document.body.append(box);
     const r = box.getBoundingClientRect();
     return { x: r.x + r.width / 2, y: r.y + r.height / 2 };`,
    uri,
  );
  return { x: Math.round(origin.x + rect.x), y: Math.round(origin.y + rect.y) };
}

describe("dropping on the window", () => {
  test.each([
    ["a drag the page starts, cancelled with Escape", { cancel: true }],
    ["a drag the page starts, dropped on the page", { cancel: false }],
  ])("%s grants nothing", async (_, { cancel }) => {
    const dirs = makeHome();
    const folder = realpathSync(tempFolder());
    writeFileSync(path.join(folder, "note.txt"), "note");
    const app = await startApp({ dirs, display });
    // The engine keeps one address of a page's list: the folder, which a grant would open.
    const from = await pageDragSource(app, `file://${folder}`);
    await drag(display, from, await insideView(app), { cancel });
    const events = await app.driver.executeScript("return window.__e2eDrag");
    // The drag really moved over the view (the engine asked for its data on the way).
    expect(events.started).toBe(1);
    expect(events.over).toBeGreaterThan(0);
    expect(await reach(app, folder)).toMatchObject(NOTHING);
  });

  test("a drag from another application cancelled over the window grants nothing", async () => {
    const dirs = makeHome();
    const folder = realpathSync(tempFolder());
    writeFileSync(path.join(folder, "note.txt"), "note");
    const app = await startApp({ dirs, display });
    source = await startDragSource(display, 1100, 600, [folder]);
    await drag(display, source.centre, await insideView(app), { cancel: true });
    expect(await reach(app, folder)).toMatchObject(NOTHING);
  });

  test("a folder dropped from another application can be listed and read, never written", async () => {
    const dirs = makeHome();
    const folder = realpathSync(tempFolder());
    writeFileSync(path.join(folder, "note.txt"), "note");
    const app = await startApp({ dirs, display });
    expect(await reach(app, folder)).toMatchObject(NOTHING);
    source = await startDragSource(display, 1100, 600, [folder]);
    await drag(display, source.centre, await insideView(app));
    const after = await reach(app, folder);
    expect(after).toMatchObject({ list: true, read: true, write: false, mkdir: false });
    expect(after.passwd).toBe(false);
    expect(after.writeError).toBe(`forbidden path: ${path.join(folder, "note.txt")}`);
    expect(existsSync(path.join(folder, "made"))).toBe(false);
  });
});
