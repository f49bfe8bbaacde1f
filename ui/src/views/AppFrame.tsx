import { useEffect, useState } from "preact/hooks";
import { getBridge } from "../core/host";
import { initSessionStore, loadSession, onSessionChange } from "../core/session";
import { ReplayFolderPane } from "./ReplayFolderPane";
import { SignInPane } from "./SignInPane";

/** How long "Loading…" waits for the keyring, which may be waiting for the player to unlock it. */
export const SESSION_WAIT_MS = 3_000;

// The only view that talks to the session store; the panes get just what they need.
export function AppFrame() {
  const [email, setEmail] = useState<string | null>(null);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    // The keyring answers asynchronously: "Loading…" stays until the session has been read, or
    // for a few seconds at most; a session read later reaches the panes as a change.
    let stop: (() => void) | null = null;
    const show = () => {
      if (stop) return;
      stop = onSessionChange((session) => setEmail(session?.email ?? null));
      setEmail(loadSession()?.email ?? null);
      setReady(true);
    };
    const timer = setTimeout(show, SESSION_WAIT_MS);
    void initSessionStore(getBridge()).then(show);
    return () => {
      clearTimeout(timer);
      stop?.();
      stop = () => {}; // taken down: never subscribes
    };
  }, []);

  if (!ready) {
    return (
      <main class="app-shell">
        <section class="card">
          <p class="lede">Loading…</p>
        </section>
      </main>
    );
  }

  // Both panes stay mounted from here on, so their own state survives sign-in and sign-out.
  return (
    <main class="app-shell split">
      <SignInPane email={email} />
      <ReplayFolderPane signedIn={!!email} />
    </main>
  );
}
