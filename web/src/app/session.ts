// What AppRoot knows about the signed-in account, and how restore, refresh, sign-in and reset move it.
import { KEYRING_LOCKED } from '../shell/errors';
import { signInMessage } from '../signin/messages';
import type { Account, PendingSignIn, SwitchRequest, ToolDetection, Usage } from '../shell/types';

export type SignInStatus = 'loading' | 'ready' | 'signed_out' | 'signing_in';

export interface SessionState {
  status: SignInStatus;
  account: Account | null;
  usage: Usage | null;
  usageError: string | null;
  /** The last refresh could not read the device key because the keyring is locked. */
  keyringLocked: boolean;
  detection: ToolDetection | null;
  message: string | null;
  pending: PendingSignIn | null;
  attempt: number;
  pendingTool: string | null;
  switchRequest: SwitchRequest | null;
}

export const initialSession: SessionState = {
  status: 'loading',
  account: null,
  usage: null,
  usageError: null,
  keyringLocked: false,
  detection: null,
  message: null,
  pending: null,
  attempt: 0,
  pendingTool: null,
  switchRequest: null,
};

export const DEV_MESSAGE = 'This window works inside the Corvanta Dudo app. Open it there to sign in.';

export type SessionAction =
  | { type: 'outside-shell' }
  | { type: 'restored'; account: Account | null }
  | { type: 'restore-failed'; code: string }
  | { type: 'sign-in-started'; attempt?: number }
  | { type: 'sign-in-pending'; attempt: number; pending: PendingSignIn }
  | { type: 'sign-in-succeeded'; attempt: number; account: Account }
  | { type: 'sign-in-failed'; attempt: number; code: string }
  | { type: 'sign-in-cancelled-outside-shell'; attempt?: number }
  | { type: 'reset'; message: string | null }
  | { type: 'account-read'; account: Account }
  | { type: 'usage-read'; usage: Usage }
  | { type: 'usage-failed'; code: string }
  | { type: 'keyring'; locked: boolean }
  | { type: 'detected'; detection: ToolDetection }
  | { type: 'detection-changed'; update: (current: ToolDetection | null) => ToolDetection | null }
  | { type: 'pending-tool'; id: string | null }
  | { type: 'switch-request'; request: SwitchRequest | null };

/** Failures of `restore_session` that say nothing about the sign-in itself. */
export function keepsSession(code: string): boolean {
  return code.startsWith('network') || code.startsWith('keychain_');
}

export function sessionReducer(state: SessionState, action: SessionAction): SessionState {
  switch (action.type) {
    case 'outside-shell':
      return { ...state, status: 'signed_out', message: DEV_MESSAGE };
    case 'restored':
      return action.account
        ? { ...state, status: 'ready', account: action.account }
        : { ...state, status: 'signed_out' };
    case 'restore-failed':
      // Offline at start, or a keyring that is locked or slow: the sign-in still stands, so show the
      // signed-in layout and let the next refresh fill in the account.
      if (keepsSession(action.code)) return { ...state, status: 'ready' };
      return { ...state, status: 'signed_out', message: signInMessage(action.code) };
    case 'sign-in-started':
      return { ...state, attempt: action.attempt ?? state.attempt + 1, message: null, pending: null, status: 'signing_in' };
    case 'sign-in-pending':
      return action.attempt === state.attempt ? { ...state, pending: action.pending } : state;
    case 'sign-in-succeeded':
      if (action.attempt !== state.attempt) return state;
      return { ...state, account: action.account, status: 'ready', pending: null };
    case 'sign-in-failed':
      if (action.attempt !== state.attempt) return state;
      return {
        ...state,
        message: action.code === 'cancelled' ? state.message : signInMessage(action.code),
        status: 'signed_out',
        pending: null,
      };
    case 'sign-in-cancelled-outside-shell':
      return { ...state, attempt: action.attempt ?? state.attempt + 1, pending: null, status: 'signed_out' };
    case 'reset':
      return { ...state, account: null, usage: null, keyringLocked: false, message: action.message, status: 'signed_out' };
    case 'account-read':
      return { ...state, account: action.account };
    case 'usage-read':
      return { ...state, usage: action.usage, usageError: null };
    case 'usage-failed':
      return { ...state, usageError: action.code };
    case 'keyring':
      return { ...state, keyringLocked: action.locked };
    case 'detected':
      return { ...state, detection: action.detection };
    case 'detection-changed':
      return { ...state, detection: action.update(state.detection) };
    case 'pending-tool':
      return { ...state, pendingTool: action.id };
    case 'switch-request':
      return { ...state, switchRequest: action.request };
  }
}

/** Back to signed out: account and usage cleared, the message set or cleared. */
export function resetSession(message: string | null = null): SessionAction {
  return { type: 'reset', message };
}

export type Settled<T> = { ok: true; value: T } | { ok: false; code: string };

/** The outcome of `restore_session`. */
export function restoreAction(result: Settled<Account | null>): SessionAction {
  return result.ok ? { type: 'restored', account: result.value } : { type: 'restore-failed', code: result.code };
}

/** What a finished refresh of account and usage does to the session. */
export function refreshActions(account: Settled<Account>, usage: Settled<Usage>): SessionAction[] {
  const codes = [account, usage].flatMap((r) => (r.ok ? [] : [r.code]));
  if (codes.includes('revoked')) return [resetSession(signInMessage('revoked'))];
  if (codes.includes('signed_out')) return [resetSession()];
  const actions: SessionAction[] = [];
  if (account.ok) actions.push({ type: 'account-read', account: account.value });
  actions.push(usage.ok ? { type: 'usage-read', usage: usage.value } : { type: 'usage-failed', code: usage.code });
  actions.push({ type: 'keyring', locked: codes.includes(KEYRING_LOCKED) });
  return actions;
}

/** The reaction to the native "signed-out" event. */
export function signedOutAction(reason: unknown): SessionAction {
  return resetSession(reason === 'revoked' ? signInMessage('revoked') : null);
}
