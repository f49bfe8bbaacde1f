import type { Ref } from "preact";
import type { LogEntry } from "../core/watcher";
import { BreakAfterSeparators } from "./BreakAfterSeparators";

/** A log entry with a key that stays with it while newer entries push it down. */
export interface LogRow {
  id: number;
  entry: LogEntry;
}

function timeOfDay(at: number): string {
  return new Date(at).toLocaleTimeString();
}

/** Rows arrive oldest first and are shown newest first. */
export function ActivityLog({
  rows,
  listRef,
}: {
  rows: readonly LogRow[];
  listRef?: Ref<HTMLUListElement>;
}) {
  return (
    // Focusable so keyboard users can scroll it once it holds more than its capped height.
    <ul class="log" aria-live="polite" aria-label="Activity log" tabIndex={0} ref={listRef}>
      {rows.length === 0 ? (
        <li class="log-empty">No activity yet.</li>
      ) : (
        rows
          .slice()
          .reverse()
          .map(({ id, entry }) => (
            <li key={id} class={`log-${entry.level}`}>
              <span class="log-time">{timeOfDay(entry.at)}</span>
              {/* Its own box, so wrapped lines line up under the text rather than the time. */}
              <span class="log-text">
                <BreakAfterSeparators text={entry.text} />
              </span>
            </li>
          ))
      )}
    </ul>
  );
}
