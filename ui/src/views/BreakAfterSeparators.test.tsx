import { afterEach, describe, expect, test } from "vitest";
import { cleanup, render } from "@testing-library/preact";
import { BreakAfterSeparators } from "./BreakAfterSeparators";

afterEach(cleanup);

// The drawn text with each line-break opportunity shown as "|".
function drawn(text: string): string {
  const { container } = render(
    <p>
      <BreakAfterSeparators text={text} />
    </p>,
  );
  const p = container.querySelector("p")!;
  expect(p.textContent).toBe(text); // the text itself is unchanged
  return [...p.childNodes]
    .map((node) => (node.nodeName === "WBR" ? "|" : node.textContent))
    .join("");
}

describe("paths break only after their separators", () => {
  test.each([
    ["a Linux path", "/home/ada/Zor/Saved/Demos", "/|home/|ada/|Zor/|Saved/|Demos"],
    ["a Windows path", "C:\\Users\\ada\\Zor", "C:\\|Users\\|ada\\|Zor"],
    ["a trailing separator", "/tmp/x/", "/|tmp/|x/"],
    ["doubled separators", "a//b", "a/|/|b"],
    [
      "a log line naming a path",
      "Replay folder not found: /srv/Demos",
      "Replay folder not found: /|srv/|Demos",
    ],
    ["text without any", "Auto-upload started.", "Auto-upload started."],
    ["an empty text", "", ""],
  ])("%s", (_what, text, expected) => {
    expect(drawn(text)).toBe(expected);
  });
});
