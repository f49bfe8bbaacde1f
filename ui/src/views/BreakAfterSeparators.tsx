import { Fragment } from "preact";

/**
 * Text in which a line may break after each path separator ("/" or "\"), so a path wraps between
 * its segments; a segment stays whole unless it alone is wider than the line (the stylesheet's
 * overflow-wrap handles that last case).
 */
export function BreakAfterSeparators({ text }: { text: string }) {
  // Every piece but the last ends with a separator.
  const pieces = text.split(/(?<=[/\\])/);
  return (
    <>
      {pieces.map((piece, i) => (
        <Fragment key={i}>
          {piece}
          {i < pieces.length - 1 && <wbr />}
        </Fragment>
      ))}
    </>
  );
}
