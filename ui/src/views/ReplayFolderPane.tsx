import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { JSX } from "preact";
import { isHosted } from "../core/service";
import { getAccessToken, onSessionNotice } from "../core/session";
import { locateReplayFolder, ReplayWatcher, type LogEntry } from "../core/watcher";
import { ActivityLog, type LogRow } from "./ActivityLog";
import { BreakAfterSeparators } from "./BreakAfterSeparators";

/** Entries kept in memory and on screen; the oldest falls away first. */
export const LOG_LIMIT = 100;

const WINDOWS_HINT = "%LOCALAPPDATA%\\Zor\\Saved\\Demos";

function ignore() {}

export interface ReplayFolderPaneProps {
  signedIn: boolean;
}

export function ReplayFolderPane({ signedIn }: ReplayFolderPaneProps) {
  const [folderPath, setFolderPath] = useState("");
  const [folderSearched, setFolderSearched] = useState(false);
  const [autoUpload, setAutoUpload] = useState(false);
  const [sendExisting, setSendExisting] = useState(false);
  const [rows, setRows] = useState<LogRow[]>([]);
  const watcherRef = useRef<ReplayWatcher | null>(null);
  const nextRowId = useRef(0);
  const folderField = useRef<HTMLInputElement>(null);
  const logList = useRef<HTMLUListElement>(null);

  useEffect(() => {
    if (!isHosted()) return;
    let live = true;
    // Applied to the list as it is when the entry arrives, so bursts within one scan all stay.
    const append = (entry: LogEntry) => {
      const row = { id: nextRowId.current++, entry };
      setRows((current) => [...current.slice(-(LOG_LIMIT - 1)), row]);
    };
    const watcher = new ReplayWatcher(() => getAccessToken(), append);
    watcherRef.current = watcher;
    // The activity log is the watcher's: what the session store has to tell goes in as its line.
    const stopNotices = onSessionNotice((text) => watcher.log("warn", text));

    locateReplayFolder().then((path) => {
      if (!live) return;
      setFolderSearched(true);
      if (path) {
        setFolderPath(path);
        watcher.setFolder(path);
      }
    }, ignore); // a failed search leaves the pane searching, with the controls off

    return () => {
      live = false;
      stopNotices();
      watcher.stopWatching();
      watcherRef.current = null;
    };
  }, []);

  // A long folder path shows its end (…/Zor/Saved/Demos), which tells it apart, not its start;
  // `data-cut` fades the character cut at the left edge.
  useLayoutEffect(() => {
    const field = folderField.current;
    if (!field) return;
    const showEnd = () => {
      if (document.activeElement !== field) field.scrollLeft = field.scrollWidth;
      field.toggleAttribute("data-cut", field.scrollWidth > field.clientWidth);
    };
    // The engine scrolls a field back to its start after the blur listeners have run.
    const showEndLater = () => requestAnimationFrame(showEnd);
    showEnd();
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(showEnd);
    resized?.observe(field);
    field.addEventListener("blur", showEndLater);
    return () => {
      resized?.disconnect();
      field.removeEventListener("blur", showEndLater);
    };
  }, [folderPath]);

  // In a short window the log sits below the fold: starting shows where the news will appear.
  useEffect(() => {
    if (autoUpload) logList.current?.scrollIntoView({ block: "nearest" });
  }, [autoUpload]);

  const usable = isHosted() && folderPath !== "";

  function toggleAutoUpload() {
    const watcher = watcherRef.current;
    if (!watcher) return;
    if (watcher.watching) {
      watcher.stopWatching();
      setAutoUpload(false);
      return;
    }
    watcher.setFolder(folderPath);
    watcher.setIncludeExisting(sendExisting);
    watcher.startWatching();
    setAutoUpload(true);
  }

  function changeSendExisting(event: JSX.TargetedEvent<HTMLInputElement>) {
    const ticked = event.currentTarget.checked;
    setSendExisting(ticked);
    const watcher = watcherRef.current;
    if (!watcher) return;
    watcher.setIncludeExisting(ticked);
    // Only a newly ticked box while running warrants an immediate scan.
    if (ticked && watcher.watching) void watcher.runOnce().catch(ignore);
  }

  let lede;
  if (folderPath) {
    lede = (
      <>
        Zor writes finished matches to{" "}
        <code>
          <BreakAfterSeparators text={folderPath} />
        </code>
        . This app watches that folder only.
      </>
    );
  } else if (folderSearched) {
    lede =
      "Could not find Zor's replay folder. On Linux the game runs under Proton; install Zor through Steam (app 3300770) and restart this app.";
  } else {
    lede = `Looking for Zor's replay folder (${WINDOWS_HINT} on Windows, Proton prefix on Linux).`;
  }

  return (
    <section class="pane pane-folder">
      {!signedIn && (
        <p class="lock-note">
          Not signed in. Uploads still work and count as Others on the leaderboard.
        </p>
      )}
      <div class="pane-body">
        <h1>Replay folder</h1>
        <p class="lede">{lede}</p>
        <label class="folder-field">
          Folder to watch
          <input
            type="text"
            value={folderPath}
            placeholder={WINDOWS_HINT}
            readOnly
            ref={folderField}
          />
        </label>
        <p class="muted tight">
          New <code>.replay</code> files are sent after the match finishes writing them. Files
          already in the folder on first start are ignored unless you opt in below.
        </p>
        <label class="check">
          <input
            type="checkbox"
            checked={sendExisting}
            disabled={!usable}
            onChange={changeSendExisting}
          />
          Also send replays that were already on disk
        </label>
        <div class="actions">
          <button
            type="button"
            class={autoUpload ? "cta auto-on" : "cta secondary"}
            disabled={!usable}
            onClick={toggleAutoUpload}
          >
            {autoUpload ? "Stop auto upload" : "Start auto upload"}
          </button>
        </div>
        <ActivityLog rows={rows} listRef={logList} />
      </div>
    </section>
  );
}
