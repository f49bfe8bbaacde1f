import { escapeHtml } from "./util.js";

const STYLE = `
body{font:16px/1.5 system-ui,sans-serif;background:#16181d;color:#e8e8ea;margin:0;display:grid;place-items:center;min-height:100vh}
main{background:#22252c;padding:2rem 2.5rem;border-radius:12px;max-width:26rem;width:100%}
h1{font-size:1.4rem;margin-top:0}
label{display:block;margin:.8rem 0 .2rem}
input{width:100%;box-sizing:border-box;padding:.5rem;border-radius:6px;border:1px solid #444;background:#111;color:inherit;font:inherit}
input.code{text-transform:uppercase;letter-spacing:.2em;font-family:monospace;font-size:1.3rem}
button{margin-top:1.2rem;padding:.6rem 1.2rem;border:0;border-radius:6px;background:#3d7bd9;color:#fff;font:inherit;cursor:pointer}
.note{color:#a0a3ab;font-size:.9rem}
.error{color:#ff7b7b}
.ok{color:#7bd88f}`;

/** Headers for every page: nothing from elsewhere, no framing (the approve form is a click target). */
export const PAGE_HEADERS = Object.freeze({
  "content-type": "text/html; charset=utf-8",
  "content-security-policy":
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'",
  "x-frame-options": "DENY",
  "referrer-policy": "no-referrer",
  "cache-control": "no-store",
});

/**
 * @param {string} title
 * @param {string} inner trusted HTML
 */
function page(title, inner) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>${escapeHtml(title)} - Orvane</title><style>${STYLE}</style></head>
<body><main>${inner}</main></body></html>`;
}

/**
 * @param {{ error?: string, userCode?: string, steamId: string, displayName?: string, desktop: boolean }} form
 */
export function steamLoginPage({ error, userCode = "", steamId, displayName = "", desktop }) {
  return page(
    "Sign in with Steam",
    `<h1>Sign in with Steam</h1>
<p class="note">Test service: no real Steam sign-in happens here. Pick a Steam id, enter the code shown in the app and approve.</p>
${error ? `<p class="error" role="alert">${escapeHtml(error)}</p>` : ""}
<form method="post" action="/api/steam/login">
<input type="hidden" name="desktop" value="${desktop ? "1" : "0"}">
<label for="steam_id">Steam id</label>
<input id="steam_id" name="steam_id" inputmode="numeric" pattern="[0-9]{1,20}" required value="${escapeHtml(steamId)}">
<label for="display_name">Display name</label>
<input id="display_name" name="display_name" maxlength="64" value="${escapeHtml(displayName)}">
<label for="user_code">Code from the app</label>
<input id="user_code" class="code" name="user_code" autocomplete="off" autofocus required placeholder="ABCD-EFGH" value="${escapeHtml(userCode)}">
<button type="submit">Approve sign-in</button>
</form>`,
  );
}

/** @param {string} email */
export function steamApprovedPage(email) {
  return page(
    "Signed in",
    `<h1 class="ok">Steam sign-in approved</h1>
<p>The app is now signing in as <strong>${escapeHtml(email)}</strong>. You can close this page and return to the app.</p>`,
  );
}

/**
 * @param {{ email?: string, error?: string }} outcome
 */
export function confirmPage({ email, error }) {
  return error
    ? page(
        "Confirmation failed",
        `<h1>Confirmation failed</h1><p class="error">${escapeHtml(error)}</p>`,
      )
    : page(
        "Email confirmed",
        `<h1 class="ok">Email confirmed</h1><p><strong>${escapeHtml(email ?? "")}</strong> is confirmed. You can now sign in in the app.</p>`,
      );
}

/** @param {{ sent: boolean }} state */
export function resetPasswordPage({ sent }) {
  return page(
    "Reset password",
    `<h1>Reset password</h1>
${
  sent
    ? `<p class="ok">If an account exists for this address, a reset link is on its way.</p>
<p class="note">Test service: no email is sent.</p>`
    : `<form method="post" action="/auth/reset-password">
<label for="email">Email</label>
<input id="email" name="email" type="email" required autocomplete="email">
<button type="submit">Send reset link</button>
</form>`
}`,
  );
}
