// Shared by every test file: when a test fails, show what each open window showed, then close
// every application the test left running.
import { afterEach } from "vitest";
import { liveApps } from "./app.js";
import { logEntries } from "./ui.js";

function fileSafe(text) {
  return text
    .replace(/[^a-z0-9]+/gi, "-")
    .replace(/^-|-$/g, "")
    .slice(0, 80);
}

afterEach(async (context) => {
  const failed = context.task.result?.state === "fail";
  const apps = [...liveApps];
  if (failed) {
    let n = 0;
    for (const app of apps) {
      const label = `${fileSafe(context.task.name)}-${n++}`;
      const lines = [`--- window ${label} (application ${app.alive() ? "running" : "gone"})`];
      try {
        lines.push(`screenshot: ${await app.screenshot(`failed-${label}`)}`);
      } catch (error) {
        lines.push(`screenshot failed: ${error.message}`);
      }
      try {
        const entries = await logEntries(app);
        lines.push("activity log, oldest first:");
        for (const e of entries) lines.push(`  [${e.level}] ${e.time} ${e.text}`);
      } catch (error) {
        lines.push(`activity log unreadable: ${error.message}`);
      }
      console.error(lines.join("\n"));
    }
  }
  for (const app of apps) await app.stop();
});
