import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { cleanup, render, screen, within } from "@testing-library/preact";
import userEvent from "@testing-library/user-event";
import { SignInPane, UNREACHABLE_TEXT } from "./SignInPane";
import { deferred, settle, type Deferred } from "./test-helpers";

interface Result {
  ok: boolean;
  needsConfirmation?: boolean;
  error?: string;
}

interface SteamCall {
  signal: AbortSignal;
  onUserCode?: (code: string) => void;
  answer: Deferred<Result>;
}

const fake = vi.hoisted(() => ({
  signInWithEmail: vi.fn(),
  signUpWithEmail: vi.fn(),
  signInWithSteam: vi.fn(),
  signOut: vi.fn(),
  openSitePage: vi.fn(),
}));

vi.mock("../core/auth", () => ({
  signInWithEmail: fake.signInWithEmail,
  signUpWithEmail: fake.signUpWithEmail,
  signInWithSteam: fake.signInWithSteam,
  signOut: fake.signOut,
}));
vi.mock("../core/service", () => ({ openSitePage: fake.openSitePage, isHosted: () => false }));

let steamCalls: SteamCall[];
let emailAnswer: Deferred<Result>;

beforeEach(() => {
  vi.clearAllMocks();
  steamCalls = [];
  emailAnswer = deferred<Result>();
  fake.signInWithEmail.mockImplementation(() => emailAnswer.promise);
  fake.signUpWithEmail.mockImplementation(() => emailAnswer.promise);
  fake.signInWithSteam.mockImplementation(
    (signal: AbortSignal, onUserCode?: (code: string) => void) => {
      const answer = deferred<Result>();
      steamCalls.push({ signal, onUserCode, answer });
      return answer.promise;
    },
  );
  fake.signOut.mockResolvedValue(undefined);
  fake.openSitePage.mockResolvedValue(undefined);
});

afterEach(cleanup);

const EMAIL = "Ada@Example.com";
const PASSWORD = "  pass word  ";

function setup(email: string | null = null) {
  const user = userEvent.setup();
  const view = render(<SignInPane email={email} />);
  return { user, ...view };
}

const emailField = () => screen.getByLabelText("Email") as HTMLInputElement;
const passwordField = () => screen.getByLabelText("Password") as HTMLInputElement;
const submitButton = () => document.querySelector<HTMLButtonElement>("form button[type=submit]")!;
const modeSwitch = () => document.querySelector<HTMLButtonElement>("button.toggle")!;
const steamButton = () =>
  screen.queryByRole("button", { name: "Continue with Steam" }) as HTMLButtonElement | null;
const errorLine = () => document.querySelector(".error");
const noticeLine = () => document.querySelector(".success");

async function fillForm(user: ReturnType<typeof userEvent.setup>) {
  await user.type(emailField(), EMAIL);
  await user.type(passwordField(), PASSWORD);
}

async function submitWith(user: ReturnType<typeof userEvent.setup>) {
  await fillForm(user);
  await user.click(submitButton());
}

async function toSignUp(user: ReturnType<typeof userEvent.setup>) {
  await user.click(screen.getByRole("button", { name: "Need an account? Sign up" }));
}

describe("modes", () => {
  test("opens on the sign-in form", () => {
    setup();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Sign in");
    expect(document.querySelector(".lede")!.textContent).toBe(
      "Continue with Steam or your orvane email to start watching.",
    );
    expect(screen.getByRole("button", { name: "Forgot password?" })).toBeTruthy();
    expect(passwordField().getAttribute("autocomplete")).toBe("current-password");
    expect(emailField().getAttribute("autocomplete")).toBe("email");
    expect(emailField().type).toBe("email");
    expect(passwordField().minLength).toBe(6);
    expect(emailField().required && passwordField().required).toBe(true);
    expect(submitButton().textContent).toBe("Sign in");
    expect(modeSwitch().textContent).toBe("Need an account? Sign up");
    expect(document.querySelector(".steam-wait")).toBeNull();
  });

  test("switching to sign-up and back clears messages and keeps the field texts", async () => {
    const { user } = setup();
    await submitWith(user);
    await settle(() => emailAnswer.resolve({ ok: false, error: "Invalid login credentials" }));
    expect(errorLine()!.textContent).toBe("Invalid login credentials");

    await toSignUp(user);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Create your account");
    expect(document.querySelector(".lede")!.textContent).toBe(
      "Continue with Steam, or use the same email as orvane.",
    );
    expect(screen.queryByRole("button", { name: "Forgot password?" })).toBeNull();
    expect(passwordField().getAttribute("autocomplete")).toBe("new-password");
    expect(submitButton().textContent).toBe("Create account");
    expect(errorLine()).toBeNull();
    expect(emailField().value).toBe(EMAIL);
    expect(passwordField().value).toBe(PASSWORD);

    // A notice is cleared by the switch as well.
    emailAnswer = deferred<Result>();
    await user.click(submitButton());
    await settle(() => emailAnswer.resolve({ ok: true, needsConfirmation: true }));
    expect(noticeLine()).not.toBeNull();
    await user.click(screen.getByRole("button", { name: "Already have an account? Sign in" }));
    expect(noticeLine()).toBeNull();
    expect(submitButton().textContent).toBe("Sign in");
    expect(emailField().value).toBe(EMAIL);
  });
});

describe("email submission", () => {
  test.each([
    ["sign-in", false, fake.signInWithEmail, fake.signUpWithEmail],
    ["sign-up", true, fake.signUpWithEmail, fake.signInWithEmail],
  ])("%s passes the texts exactly as typed", async (_mode, signUp, used, unused) => {
    const { user } = setup();
    if (signUp) await toSignUp(user);
    await submitWith(user);
    expect(used).toHaveBeenCalledTimes(1);
    expect(used).toHaveBeenCalledWith(EMAIL, PASSWORD);
    expect(unused).not.toHaveBeenCalled();
  });

  test("pressing Enter in a field submits", async () => {
    const { user } = setup();
    await fillForm(user);
    await user.type(passwordField(), "{Enter}");
    expect(fake.signInWithEmail).toHaveBeenCalledWith(EMAIL, PASSWORD);
  });

  test("a sign-up that needs confirmation shows the notice and stays on the filled form", async () => {
    const { user } = setup();
    await toSignUp(user);
    await submitWith(user);
    await settle(() => emailAnswer.resolve({ ok: true, needsConfirmation: true }));
    expect(noticeLine()!.textContent).toBe("Check your email to confirm your account.");
    expect(errorLine()).toBeNull();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Create your account");
    expect(emailField().value).toBe(EMAIL);
    expect(passwordField().value).toBe(PASSWORD);
    expect(submitButton().disabled).toBe(false);
  });

  test("a failed sign-in shows the error and re-enables every control", async () => {
    const { user } = setup();
    await submitWith(user);
    expect(submitButton().disabled).toBe(true);
    await settle(() => emailAnswer.resolve({ ok: false, error: "Request failed." }));
    expect(errorLine()!.textContent).toBe("Request failed.");
    for (const control of document.querySelectorAll<HTMLInputElement | HTMLButtonElement>(
      "input, button",
    )) {
      expect(control.disabled, control.outerHTML).toBe(false);
    }
    expect(submitButton().textContent).toBe("Sign in");
  });

  test("a new submission clears the previous error while it runs", async () => {
    const { user } = setup();
    await submitWith(user);
    await settle(() => emailAnswer.resolve({ ok: false, error: "Request failed." }));
    emailAnswer = deferred<Result>();
    await user.click(submitButton());
    expect(errorLine()).toBeNull();
    expect(fake.signInWithEmail).toHaveBeenCalledTimes(2);
  });

  test("a successful sign-in leaves no message behind", async () => {
    const { user } = setup();
    await submitWith(user);
    await settle(() => emailAnswer.resolve({ ok: true }));
    expect(errorLine()).toBeNull();
    expect(noticeLine()).toBeNull();
    expect(submitButton().disabled).toBe(false);
  });
});

describe("the three situations of the signed-out view", () => {
  type Situation = "idle" | "busy" | "steam";
  test.each<[Situation, boolean, string]>([
    ["idle", false, "Sign in"],
    ["idle", true, "Create account"],
    ["busy", false, "Please wait…"],
    ["busy", true, "Please wait…"],
    ["steam", false, "Sign in"],
    ["steam", true, "Create account"],
  ])("%s (sign-up %s)", async (situation, signUp, submitText) => {
    const { user } = setup();
    if (signUp) await toSignUp(user);
    if (situation === "busy") await submitWith(user);
    if (situation === "steam") await user.click(steamButton()!);

    const locked = situation !== "idle";
    expect(emailField().disabled).toBe(locked);
    expect(passwordField().disabled).toBe(locked);
    expect(submitButton().disabled).toBe(locked);
    expect(modeSwitch().disabled).toBe(locked);
    expect(submitButton().textContent).toBe(submitText);
    if (situation === "steam") {
      expect(steamButton()).toBeNull();
      expect(document.querySelector(".steam-wait")).not.toBeNull();
    } else {
      expect(steamButton()!.disabled).toBe(locked);
      expect(document.querySelector(".steam-wait")).toBeNull();
    }
  });

  test.each([["idle"], ["busy"], ["steam"]])(
    '"Forgot password?" opens the reset page while %s',
    async (situation) => {
      const { user } = setup();
      if (situation === "busy") await submitWith(user);
      if (situation === "steam") await user.click(steamButton()!);
      await user.click(screen.getByRole("button", { name: "Forgot password?" }));
      expect(fake.openSitePage).toHaveBeenCalledTimes(1);
      expect(fake.openSitePage).toHaveBeenCalledWith("/auth/reset-password");
    },
  );
});

describe("requests that end with no answer", () => {
  test.each([
    ["sign-in", false],
    ["sign-up", true],
  ])("%s ends the busy state and says the service was not reached", async (_mode, signUp) => {
    const { user } = setup();
    if (signUp) await toSignUp(user);
    await submitWith(user);
    await settle(() => emailAnswer.reject(new Error("network down")));
    expect(errorLine()!.textContent).toBe(UNREACHABLE_TEXT);
    expect(submitButton().disabled).toBe(false);
    expect(submitButton().textContent).toBe(signUp ? "Create account" : "Sign in");
    expect(emailField().disabled).toBe(false);
  });

  test("Steam closes its waiting division and says the service was not reached", async () => {
    const { user } = setup();
    await user.click(steamButton()!);
    await settle(() => steamCalls[0].answer.reject(new Error("network down")));
    expect(document.querySelector(".steam-wait")).toBeNull();
    expect(steamButton()!.disabled).toBe(false);
    expect(errorLine()!.textContent).toBe(UNREACHABLE_TEXT);
  });
});

describe("Steam sign-in", () => {
  test("waits without a code, then shows the code once issued", async () => {
    const { user } = setup();
    await user.click(steamButton()!);
    expect(fake.signInWithSteam).toHaveBeenCalledTimes(1);
    const wait = document.querySelector<HTMLElement>(".steam-wait")!;
    expect(wait.querySelector(".steam-code")).toBeNull();
    expect(
      within(wait).getByText("Enter this code on the website after signing in with Steam."),
    ).toBeTruthy();
    expect(within(wait).getByRole("button", { name: "Cancel" }).className).toBe("cta ghost");

    await settle(() => steamCalls[0].onUserCode!("QX7-K2P"));
    const code = screen.getByLabelText("Uploader code");
    expect(code.textContent).toBe("QX7-K2P");
    expect(code.className).toBe("steam-code");
  });

  test("Cancel aborts the attempt and returns to the button with no message", async () => {
    const { user } = setup();
    await user.click(steamButton()!);
    await settle(() => steamCalls[0].onUserCode!("QX7-K2P"));
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(steamCalls[0].signal.aborted).toBe(true);
    expect(document.querySelector(".steam-wait")).toBeNull();
    expect(steamButton()!.disabled).toBe(false);

    await settle(() => steamCalls[0].answer.resolve({ ok: false, error: "cancelled" }));
    expect(errorLine()).toBeNull();
    expect(document.body.textContent).not.toContain("cancelled");
  });

  test("a late result of a cancelled attempt leaves the newer wait alone but shows its error", async () => {
    const { user } = setup();
    await user.click(steamButton()!);
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    await user.click(steamButton()!);
    await settle(() => steamCalls[1].onUserCode!("NEW-111"));

    // The old attempt's code must not replace the one on screen.
    await settle(() => steamCalls[0].onUserCode!("OLD-000"));
    await settle(() => steamCalls[0].answer.resolve({ ok: false, error: "Steam sign-in failed." }));

    expect(steamCalls[1].signal.aborted).toBe(false);
    expect(document.querySelector(".steam-wait")).not.toBeNull();
    expect(screen.getByLabelText("Uploader code").textContent).toBe("NEW-111");
    expect(errorLine()!.textContent).toBe("Steam sign-in failed.");

    // The current attempt still closes its own wait.
    await settle(() => steamCalls[1].answer.resolve({ ok: true }));
    expect(document.querySelector(".steam-wait")).toBeNull();
    expect(steamButton()!.disabled).toBe(false);
  });

  const TIMED_OUT = "Steam sign-in timed out. Try again.";
  const NO_START = "Could not start Steam login.";
  test.each([
    ["times out", { ok: false, error: TIMED_OUT }, TIMED_OUT],
    ["is refused", { ok: false, error: NO_START }, NO_START],
    ["succeeds", { ok: true }, null],
  ])("an attempt that %s closes the wait", async (_what, result, shown) => {
    const { user } = setup();
    await user.click(steamButton()!);
    await settle(() => steamCalls[0].onUserCode!("QX7-K2P"));
    await settle(() => steamCalls[0].answer.resolve(result));
    expect(document.querySelector(".steam-wait")).toBeNull();
    expect(screen.queryByLabelText("Uploader code")).toBeNull();
    expect(errorLine()?.textContent ?? null).toBe(shown);
    expect(submitButton().disabled).toBe(false);
  });

  test("starting an attempt clears earlier messages", async () => {
    const { user } = setup();
    await submitWith(user);
    await settle(() => emailAnswer.resolve({ ok: false, error: "Request failed." }));
    await user.click(steamButton()!);
    expect(errorLine()).toBeNull();
  });

  test("taking the pane down aborts a running attempt", async () => {
    const { user, unmount } = setup();
    await user.click(steamButton()!);
    await settle(() => unmount());
    expect(steamCalls[0].signal.aborted).toBe(true);
  });
});

describe("signed-in view", () => {
  test("shows the address it is given and signs out on request", async () => {
    const { user } = setup("stored@example.com");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Signed in");
    expect(document.querySelector(".lede")!.textContent).toBe("stored@example.com");
    expect(document.querySelector("p.muted")!.textContent).toBe(
      "Watching is unlocked on the right. Sign out to use a different account.",
    );
    expect(document.querySelector("form")).toBeNull();
    const signOut = screen.getByRole("button", { name: "Sign out" }) as HTMLButtonElement;
    expect(signOut.className).toBe("cta ghost");
    await user.click(signOut);
    await user.click(signOut);
    expect(fake.signOut).toHaveBeenCalledTimes(2);
    expect(signOut.disabled).toBe(false);
  });

  test.each([[null], [""]])("email %j shows the signed-out form", (email) => {
    setup(email);
    expect(document.querySelector("form.form")).not.toBeNull();
  });

  test("after signing out the form has its earlier mode and texts", async () => {
    const { user, rerender } = setup();
    await toSignUp(user);
    await fillForm(user);
    rerender(<SignInPane email="stored@example.com" />);
    expect(document.querySelector("form")).toBeNull();
    rerender(<SignInPane email={null} />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Create your account");
    expect(emailField().value).toBe(EMAIL);
    expect(passwordField().value).toBe(PASSWORD);
  });
});

describe("keyboard focus and announcements", () => {
  const focused = () => document.activeElement;
  const cancelButton = () => screen.getByRole("button", { name: "Cancel" });
  // The web view takes focus off a control that becomes disabled (the page body gets it);
  // happy-dom leaves it there, so the tests do what the engine does.
  const loseFocusToDisabling = () => {
    const active = document.activeElement as HTMLInputElement | null;
    expect(active?.disabled).toBe(true);
    // happy-dom will not blur a disabled control: move focus to a stand-in and drop it.
    const standIn = document.createElement("button");
    document.body.append(standIn);
    standIn.focus();
    standIn.remove();
    expect(document.activeElement).toBe(document.body);
  };

  test("opening the Steam wait focuses Cancel; closing it returns focus to the Steam button", async () => {
    const { user } = setup();
    await user.click(steamButton()!);
    expect(focused()).toBe(cancelButton());
    await user.keyboard("{Enter}");
    expect(steamCalls[0].signal.aborted).toBe(true);
    expect(focused()).toBe(steamButton());
  });

  test.each([
    ["times out", { ok: false, error: "Steam sign-in timed out. Try again." }],
    ["fails", { ok: false, error: "Steam sign-in failed." }],
  ])("a Steam attempt that %s returns focus to the Steam button", async (_what, result) => {
    const { user } = setup();
    await user.click(steamButton()!);
    await settle(() => steamCalls[0].answer.resolve(result));
    expect(focused()).toBe(steamButton());
  });

  test("a Steam wait that ends while the user is elsewhere leaves focus alone", async () => {
    const { user } = setup();
    await user.click(steamButton()!);
    const elsewhere = screen.getByRole("button", { name: "Forgot password?" });
    elsewhere.focus();
    await settle(() => steamCalls[0].answer.resolve({ ok: false, error: "Steam sign-in failed." }));
    expect(focused()).toBe(elsewhere);
  });

  test.each<[string, (user: ReturnType<typeof userEvent.setup>) => Promise<void>, () => Element]>([
    ["Enter in the password field", (user) => user.type(passwordField(), "{Enter}"), passwordField],
    ["Enter in the email field", (user) => user.type(emailField(), "{Enter}"), emailField],
    ["the submit button", (user) => user.click(submitButton()), submitButton],
  ])("after an answer to a submission by %s, focus returns there", async (_how, send, from) => {
    const { user } = setup();
    await fillForm(user);
    await send(user);
    expect(fake.signInWithEmail).toHaveBeenCalledTimes(1);
    expect((from() as HTMLInputElement).disabled).toBe(true);
    loseFocusToDisabling();
    // The request disables what held focus; the answer brings it back to the same control.
    await settle(() => emailAnswer.resolve({ ok: false, error: "Invalid login credentials" }));
    expect(errorLine()!.getAttribute("role")).toBe("alert");
    expect(focused()).toBe(from());
  });

  test("a confirmation notice also returns focus to the form, and is a status line", async () => {
    const { user } = setup();
    await toSignUp(user);
    await submitWith(user);
    loseFocusToDisabling();
    await settle(() => emailAnswer.resolve({ ok: true, needsConfirmation: true }));
    expect(noticeLine()!.getAttribute("role")).toBe("status");
    expect(focused()).toBe(submitButton());
  });

  test("an answer does not pull focus back from where the user went meanwhile", async () => {
    const { user } = setup();
    await submitWith(user);
    const elsewhere = screen.getByRole("button", { name: "Forgot password?" });
    elsewhere.focus();
    await settle(() => emailAnswer.resolve({ ok: false, error: "Request failed." }));
    expect(focused()).toBe(elsewhere);
  });

  test("signing in moves focus to Sign out; signing out to the Steam button", async () => {
    const { user, rerender } = setup();
    await submitWith(user);
    loseFocusToDisabling();
    // The flow stores the session before it answers: the view switches first.
    rerender(<SignInPane email="ada@example.com" />);
    await settle(() => emailAnswer.resolve({ ok: true }));
    const signOut = screen.getByRole("button", { name: "Sign out" });
    expect(focused()).toBe(signOut);
    await user.click(signOut);
    rerender(<SignInPane email={null} />);
    await settle();
    expect(focused()).toBe(steamButton());
  });

  test("a view that changes while nothing in the pane has focus takes none", async () => {
    // As when a token refresh fails and the session ends on its own.
    const { rerender } = setup();
    (document.activeElement as HTMLElement | null)?.blur();
    rerender(<SignInPane email="ada@example.com" />);
    await settle();
    expect(focused()).toBe(document.body);
    rerender(<SignInPane email={null} />);
    await settle();
    expect(focused()).toBe(document.body);
  });

  test("the form says it is busy while a request runs", async () => {
    const { user } = setup();
    const form = document.querySelector("form")!;
    expect(form.getAttribute("aria-busy")).toBe("false");
    await submitWith(user);
    expect(form.getAttribute("aria-busy")).toBe("true");
    await settle(() => emailAnswer.resolve({ ok: false, error: "Request failed." }));
    expect(form.getAttribute("aria-busy")).toBe("false");
  });

  test("the Steam code arrives in a polite status region that was there before it", async () => {
    const { user } = setup();
    await user.click(steamButton()!);
    const region = document.querySelector(".steam-wait [role=status]")!;
    expect(region).not.toBeNull();
    expect(region.textContent).toBe("");
    await settle(() => steamCalls[0].onUserCode!("QX7-K2P"));
    expect(document.querySelector(".steam-wait [role=status]")).toBe(region);
    expect(region.textContent).toBe("QX7-K2P");
    expect(region.contains(screen.getByLabelText("Uploader code"))).toBe(true);
  });
});
