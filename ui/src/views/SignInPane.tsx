import { useEffect, useRef, useState } from "preact/hooks";
import type { JSX } from "preact";
import {
  signInWithEmail,
  signInWithSteam,
  signOut,
  signUpWithEmail,
  type AuthResult,
} from "../core/auth";
import { openSitePage } from "../core/service";

/** Shown when a flow ends with no answer at all (the core call rejected). */
export const UNREACHABLE_TEXT =
  "Could not reach the Orvane service. Check your connection and try again.";

// A flow that reports a failure without a text still gets a line the user can read.
const FALLBACK_ERROR = "Request failed.";

// The Steam flow's reserved error for an aborted attempt; never shown.
const CANCELLED = "cancelled";

const CONFIRM_NOTICE = "Check your email to confirm your account.";
const RESET_PAGE = "/auth/reset-password";

type Mode = "sign-in" | "sign-up";

export interface SignInPaneProps {
  email?: string | null;
}

function ignore() {}

// Focus went with an element that was removed or disabled, so nothing useful holds it now.
function focusLost(): boolean {
  const active = document.activeElement;
  return !active || active === document.body || active.matches(":disabled");
}

export function SignInPane({ email }: SignInPaneProps) {
  const [mode, setMode] = useState<Mode>("sign-in");
  const [emailText, setEmailText] = useState("");
  const [passwordText, setPasswordText] = useState("");
  const [errorText, setErrorText] = useState("");
  const [noticeText, setNoticeText] = useState("");
  const [busy, setBusy] = useState(false);
  const [steamWaiting, setSteamWaiting] = useState(false);
  const [steamCode, setSteamCode] = useState("");
  // A ref, not state: a finishing attempt must compare against the handle current right now.
  const steamCancel = useRef<AbortController | null>(null);
  // Guards against a second submit slipping in before the disabled state has been drawn.
  const busyRef = useRef(false);

  const signingUp = mode === "sign-up";
  const locked = busy || steamWaiting;

  // Keyboard focus must not fall to the page body when the control that held it goes away or is
  // disabled. It is only moved when it was in this pane (or was lost with the form's controls).
  const section = useRef<HTMLElement>(null);
  const steamButton = useRef<HTMLButtonElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const signOutButton = useRef<HTMLButtonElement>(null);
  const formReturn = useRef<HTMLElement | null>(null);
  const firstDrawing = useRef(true);
  // Read while drawing, before this drawing removes or disables anything.
  const focusWasHere = useRef(false);
  focusWasHere.current = !!section.current?.contains(document.activeElement);
  const refocus = (...targets: (HTMLElement | null)[]) => {
    if (focusWasHere.current && focusLost()) targets.find((target) => target)?.focus();
  };

  // The pane lives for the whole run; if it ever goes, do not leave a Steam poll running.
  useEffect(() => () => steamCancel.current?.abort(), []);

  // Opening the wait puts focus on its only control; closing it returns focus to the button that
  // opened it (or, after a successful sign-in, to the signed-in view's button).
  useEffect(() => {
    if (firstDrawing.current) return;
    if (steamWaiting) cancelButton.current?.focus();
    else refocus(steamButton.current, signOutButton.current);
  }, [steamWaiting]);

  // After a form answer focus goes back where the user submitted from (the field in which Enter
  // was pressed, or the submit button), which the request had disabled.
  useEffect(() => {
    const target = formReturn.current;
    if (busy || !target) return;
    formReturn.current = null;
    if (!focusLost()) return; // the user has moved on meanwhile
    if (target.isConnected) target.focus();
    else signOutButton.current?.focus(); // signed in: the form is gone
  }, [busy]);

  // Signing in or out swaps the whole view.
  useEffect(() => {
    if (!firstDrawing.current) refocus(signOutButton.current, steamButton.current);
  }, [!!email]);

  useEffect(() => {
    firstDrawing.current = false;
  }, []);

  if (email) {
    return (
      <section class="pane pane-auth" ref={section}>
        <h1>Signed in</h1>
        <p class="lede">{email}</p>
        <p class="muted">Watching is unlocked on the right. Sign out to use a different account.</p>
        <button
          type="button"
          class="cta ghost"
          ref={signOutButton}
          onClick={() => void signOut().catch(ignore)}
        >
          Sign out
        </button>
      </section>
    );
  }

  async function submit(event: JSX.TargetedEvent<HTMLFormElement>) {
    event.preventDefault();
    if (locked || busyRef.current) return;
    busyRef.current = true;
    const from = document.activeElement;
    formReturn.current =
      from instanceof HTMLElement && event.currentTarget.contains(from)
        ? from
        : event.currentTarget.querySelector<HTMLElement>("button[type=submit]");
    setBusy(true);
    setErrorText("");
    setNoticeText("");
    const flow = signingUp ? signUpWithEmail : signInWithEmail;
    let result: AuthResult;
    try {
      result = await flow(emailText, passwordText);
    } catch {
      result = { ok: false, error: UNREACHABLE_TEXT };
    }
    busyRef.current = false;
    setBusy(false);
    if (!result.ok) {
      setErrorText(result.error || FALLBACK_ERROR);
      return;
    }
    if (result.needsConfirmation) setNoticeText(CONFIRM_NOTICE);
    // Otherwise the flow stored the session and the frame switches to the signed-in view.
  }

  async function startSteam() {
    steamCancel.current?.abort();
    const handle = new AbortController();
    steamCancel.current = handle;
    setSteamWaiting(true);
    setSteamCode("");
    setErrorText("");
    setNoticeText("");
    let result: AuthResult;
    try {
      result = await signInWithSteam(handle.signal, (code) => {
        // A code from an attempt that is no longer current belongs to no wait on screen.
        if (steamCancel.current === handle) setSteamCode(code);
      });
    } catch {
      result = { ok: false, error: UNREACHABLE_TEXT };
    }
    // Only the current attempt may close the wait; a late one must not end a newer wait.
    if (steamCancel.current === handle) {
      steamCancel.current = null;
      setSteamWaiting(false);
      setSteamCode("");
    }
    if (!result.ok && result.error !== CANCELLED) setErrorText(result.error || FALLBACK_ERROR);
  }

  function cancelSteam() {
    steamCancel.current?.abort();
    steamCancel.current = null;
    setSteamWaiting(false);
    setSteamCode("");
  }

  function switchMode() {
    setMode(signingUp ? "sign-in" : "sign-up");
    setErrorText("");
    setNoticeText("");
  }

  return (
    <section class="pane pane-auth" ref={section}>
      <h1>{signingUp ? "Create your account" : "Sign in"}</h1>
      <p class="lede">
        {signingUp
          ? "Continue with Steam, or use the same email as orvane."
          : "Continue with Steam or your orvane email to start watching."}
      </p>
      {steamWaiting ? (
        <div class="steam-wait">
          {/* In place before the code arrives, so screen readers announce the code. */}
          <div role="status">
            {steamCode && (
              <p class="steam-code" aria-label="Uploader code">
                {steamCode}
              </p>
            )}
          </div>
          <p class="muted tight">Enter this code on the website after signing in with Steam.</p>
          <button type="button" class="cta ghost" ref={cancelButton} onClick={cancelSteam}>
            Cancel
          </button>
        </div>
      ) : (
        <button
          type="button"
          class="cta steam"
          disabled={locked}
          ref={steamButton}
          onClick={() => void startSteam()}
        >
          Continue with Steam
        </button>
      )}
      <p class="or-email">or use email</p>
      <form class="form" aria-busy={busy} onSubmit={(event) => void submit(event)}>
        <label>
          Email
          <input
            type="email"
            autocomplete="email"
            value={emailText}
            required
            disabled={locked}
            onInput={(event) => setEmailText(event.currentTarget.value)}
          />
        </label>
        <label>
          Password
          <input
            type="password"
            autocomplete={signingUp ? "new-password" : "current-password"}
            minLength={6}
            value={passwordText}
            required
            disabled={locked}
            onInput={(event) => setPasswordText(event.currentTarget.value)}
          />
        </label>
        {!signingUp && (
          <p class="forgot">
            <button
              type="button"
              class="text-btn"
              onClick={() => void openSitePage(RESET_PAGE).catch(ignore)}
            >
              Forgot password?
            </button>
          </p>
        )}
        {errorText && (
          <p class="error" role="alert">
            {errorText}
          </p>
        )}
        {noticeText && (
          <p class="success" role="status">
            {noticeText}
          </p>
        )}
        <button type="submit" class="cta" disabled={locked}>
          {busy ? "Please wait…" : signingUp ? "Create account" : "Sign in"}
        </button>
      </form>
      <button type="button" class="text-btn toggle" disabled={locked} onClick={switchMode}>
        {signingUp ? "Already have an account? Sign in" : "Need an account? Sign up"}
      </button>
    </section>
  );
}
