import type { LogEntry } from "../core/watcher";

/** A log entry with a key that stays with it while newer entries push it down. */
export interface LogRow {
  id: number;
  entry: LogEntry;
}

function timeOfDay(at: number): string {
  return new Date(at).toLocaleTimeString();
}

/** Rows arrive oldest first and are shown newest first. */
export function ActivityLog({ rows }: { rows: readonly LogRow[] }) {
  return (
    // Focusable so keyboard users can scroll it once it holds more than its capped height.
    <ul class="log" aria-live="polite" aria-label="Activity log" tabIndex={0}>
      {rows.length === 0 ? (
        <li class="log-empty">No activity yet.</li>
      ) : (
        rows
          .slice()
          .reverse()
          .map(({ id, entry }) => (
            <li key={id} class={`log-${entry.level}`}>
              <span class="log-time">{timeOfDay(entry.at)}</span>
              {entry.text}
            </li>
          ))
      )}
    </ul>
  );
}
