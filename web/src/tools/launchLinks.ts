import { callCommand } from '../shell/commands';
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

/**
 * Placeholder: acting on a launch-link id (open the tool in Terminal, or ask to switch a desktop app)
 * belongs to the tools panel, which is not built yet. Until then a taken link is dropped here.
 */
export function openLaunchDudo(_id: string): void {}
