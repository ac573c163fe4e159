import { useEffect } from 'react';
import type { SignInStatus } from './session';
import type { TrayInputs } from '../menubar/traySummary';
import type { TraySummary } from '../shell/types';

/**
 * While signed in, sends a fresh summary to the status menu on entering "ready" and whenever the
 * account, the usage or the detection changes.
 */
export function useTraySummary(
  status: SignInStatus,
  inputs: TrayInputs,
  build: (inputs: TrayInputs) => TraySummary | null,
  send: (summary: TraySummary) => void,
): void {
  const { account, usage, detection } = inputs;
  useEffect(() => {
    if (status !== 'ready') return;
    const summary = build({ account, usage, detection });
    if (summary) send(summary);
  }, [status, account, usage, detection, build, send]);
}
