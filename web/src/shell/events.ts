// Native events the page follows, and a listener that can be dropped before the shell has
// finished registering it.
import { shellBridge, type ShellEvent } from './bridge';
import type { SwitchRequest } from './types';

export interface ShellEvents {
  'account-changed': null;
  'signed-out': string;
  'desktop-apps-changed': null;
  'desktop-app-restart': SwitchRequest;
  'check-updates': null;
  'harness-link': null;
  'shell://focus': null;
  'shell://blur': null;
}

/** Starts listening; the returned function stops it (also when registration is still under way). */
export function listenShell<E extends keyof ShellEvents>(
  event: E,
  handler: (payload: ShellEvents[E]) => void,
): () => void {
  const bridge = shellBridge();
  if (!bridge) return () => {};
  let stopped = false;
  let unlisten: (() => Promise<void>) | undefined;
  bridge
    .listen(event, (e: ShellEvent) => {
      if (!stopped) handler(e.payload as ShellEvents[E]);
    })
    .then(
      (fn) => {
        unlisten = fn;
        if (stopped) void fn().catch(() => {});
      },
      () => {},
    );
  return () => {
    if (stopped) return;
    stopped = true;
    if (unlisten) void unlisten().catch(() => {});
  };
}
