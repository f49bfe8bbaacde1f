import { useEffect, useState } from "preact/hooks";
import { loadSession, onSessionChange } from "../core/session";
import { ReplayFolderPane } from "./ReplayFolderPane";
import { SignInPane } from "./SignInPane";

// The only view that talks to the session store; the panes get just what they need.
export function AppFrame() {
  const [email, setEmail] = useState<string | null>(null);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    setEmail(loadSession()?.email ?? null);
    setReady(true);
    return onSessionChange((session) => setEmail(session?.email ?? null));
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
