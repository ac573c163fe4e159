import { goTo } from '../app/routes';
import { callCommand, errorText } from '../shell/commands';
import type { SwitchRequest } from '../shell/types';
import { catalogEntry } from './catalog';
import { openTerminalTool } from './switching';
import { listenShell } from '../shell/events';
import { inShell } from '../shell/bridge';

/**
 * Picks up launch links: asks for the pending one now and again on every "harness-link". A non-empty
 * id goes to `onTool`; failures are ignored (the link stays pending natively or is simply lost).
 */
export function watchPendingLinks(onTool: (id: string) => void): () => void {
  if (!inShell()) return () => {};
  let stopped = false;
  const take = () => {
    callCommand('take_pending_dudo').then(
      (id) => {
        if (!stopped && typeof id === 'string' && id !== '') onTool(id);
      },
      () => {},
    );
  };
  const unlisten = listenShell('harness-link', take);
  take();
  return () => {
    stopped = true;
    unlisten();
  };
}

export interface LaunchDeps {
  /** Hands a desktop app's request to the Home page's panel. */
  requestSwitch: (request: SwitchRequest) => void;
  showError: (message: string) => void;
}

/** Acts on one launch-link id: a terminal tool opens, a desktop app is asked to be turned on. */
export async function openLaunchDudo(id: string, { requestSwitch, showError }: LaunchDeps): Promise<void> {
  const entry = catalogEntry(id);
  if (!entry) return;
  if (entry.kind === 'desktop-app') {
    requestSwitch({ id, on: true });
    goTo('#/overview');
    return;
  }
  try {
    await openTerminalTool(id);
  } catch (failure) {
    showError(`Couldn't open ${entry.name} (${errorText(failure)})`);
  }
}
