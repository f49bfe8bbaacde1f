import { useEffect, useState } from "preact/hooks";
import { getBridge } from "../core/host";
import { initSessionStore, loadSession, onSessionChange } from "../core/session";
import { ReplayFolderPane } from "./ReplayFolderPane";
import { SignInPane } from "./SignInPane";

// The only view that talks to the session store; the panes get just what they need.
export function AppFrame() {
  const [email, setEmail] = useState<string | null>(null);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    // The keyring answers asynchronously: "Loading…" stays until the session has been read.
    let live = true;
    let stop = () => {};
    void initSessionStore(getBridge()).then(() => {
      if (!live) return;
      setEmail(loadSession()?.email ?? null);
      setReady(true);
      stop = onSessionChange((session) => setEmail(session?.email ?? null));
    });
    return () => {
      live = false;
      stop();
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
