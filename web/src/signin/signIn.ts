// One sign-in attempt, its cancel, the copy button's clipboard write and the steps of a sign-out.
// They act on the frame's session through its dispatch; the attempt counter decides which attempt
// is current.
import { goTo } from '../app/routes';
import { getPrefs, updatePrefs } from '../app/prefs';
import { resetSession, type SessionAction } from '../app/session';
import { inShell, newChannel } from '../shell/bridge';
import { callCommand, CommandError, toCommandError } from '../shell/commands';
import { openExternal } from '../shell/plugins';
import type { PendingSignIn, ToolDetection } from '../shell/types';
import { setDesktopApp } from '../tools/switching';

export interface SignInDeps {
  dispatch: (action: SessionAction) => void;
  /** Counts the attempt counter up by one and gives the new number. */
  nextAttempt: () => number;
  /** The number of the current attempt. */
  currentAttempt: () => number;
}

export async function signIn({ dispatch, nextAttempt, currentAttempt }: SignInDeps): Promise<void> {
  const n = nextAttempt();
  dispatch({ type: 'sign-in-started', attempt: n });
  let account;
  try {
    const channel = newChannel<PendingSignIn>((pending) => {
      if (currentAttempt() !== n) return;
      dispatch({ type: 'sign-in-pending', attempt: n, pending });
      // The user still has "Open the page again" and "Copy link" when this fails.
      openExternal(pending.verificationUrl).catch(() => {});
    });
    account = await callCommand('sign_in', { onPending: channel });
  } catch (failure) {
    dispatch({ type: 'sign-in-failed', attempt: n, code: toCommandError(failure).code });
    return;
  }
  if (currentAttempt() !== n) return;
  goTo(getPrefs().setupDone ? '#/overview' : '#/connect');
  dispatch({ type: 'sign-in-succeeded', attempt: n, account });
}

export function cancelSignIn({ dispatch, nextAttempt }: SignInDeps): void {
  if (inShell()) {
    // Closing the engine's input ends the attempt, which then fails with "cancelled".
    callCommand('cancel_sign_in').catch(() => {});
    return;
  }
  dispatch({ type: 'sign-in-cancelled-outside-shell', attempt: nextAttempt() });
}

/** Puts a text on the clipboard; fails with "copy_failed". */
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // The clipboard interface is missing or refused: the older copy command may still work.
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  } finally {
    area.remove();
  }
  if (!copied) throw new CommandError('copy_failed');
}

export interface SignOutDeps {
  dispatch: (action: SessionAction) => void;
  detection: ToolDetection | null;
  showToast: (message: string) => void;
}

/** The steps of a confirmed sign-out. A failed `sign_out` stops them and leaves the page signed in. */
export async function signOut({ dispatch, detection, showToast }: SignOutDeps): Promise<void> {
  const apps = (Array.isArray(detection?.desktopApps) ? detection.desktopApps : []).filter((app) => app?.installed && app.enabled);
  await Promise.allSettled(apps.map((app) => setDesktopApp(app.id, false, false)));
  updatePrefs({ agents: {} });
  try {
    await callCommand('sign_out');
  } catch {
    return;
  }
  if (!inShell()) goTo('#/signin');
  dispatch(resetSession());
  showToast('Signed out. Your tools are back on your own accounts.');
}
