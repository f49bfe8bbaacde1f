// Adds up the suites' own result files into one closing line: "N passed, N failed".
import { existsSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";

const dir = process.argv[2];
let passed = 0;
let failed = 0;
let skipped = 0;
const rows = [];

for (const file of readdirSync(dir).sort()) {
  const full = path.join(dir, file);
  let p = 0;
  let f = 0;
  let s = 0;
  if (file.endsWith(".json")) {
    const report = JSON.parse(readFileSync(full, "utf8"));
    p = report.numPassedTests ?? 0;
    f = (report.numFailedTests ?? 0) + (report.success === false && !report.numFailedTests ? 1 : 0);
    s = (report.numPendingTests ?? 0) + (report.numTodoTests ?? 0);
  } else if (file.endsWith(".xml") && /<!-- pass \d+ -->/.test(readFileSync(full, "utf8"))) {
    // Node's own runner: its JUnit file ends with the run's totals (its suites nest).
    const xml = readFileSync(full, "utf8");
    const total = (name) => Number(xml.match(new RegExp(`<!-- ${name} (\\d+) -->`))?.[1] ?? 0);
    p = total("pass");
    f = total("fail") + total("cancelled");
    s = total("skipped") + total("todo");
  } else if (file.endsWith(".xml")) {
    const xml = readFileSync(full, "utf8");
    const suite = xml.match(/<testsuite\b[^>]*>/)?.[0] ?? "";
    const attr = (name) => Number(suite.match(new RegExp(`\\b${name}="(\\d+)"`))?.[1] ?? 0);
    f = attr("failures") + attr("errors");
    s = attr("skipped") + attr("disabled");
    p = attr("tests") - f - s;
  } else continue;
  rows.push(`${file.replace(/\.(json|xml)$/, "").padEnd(10)} ${p} passed, ${f} failed, ${s} skipped`);
  passed += p;
  failed += f;
  skipped += s;
}

const expected = ["ctest.xml", "ui.json", "service.json", "e2e.json", "package.xml"];
for (const name of expected) {
  if (!existsSync(path.join(dir, name))) {
    rows.push(`${name.replace(/\.(json|xml)$/, "").padEnd(10)} did not run`);
    failed += 1;
  }
}

console.log("");
for (const row of rows) console.log(row);
console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed > 0 ? 1 : 0);
