import { inShell } from '../shell/bridge';
import { callCommand } from '../shell/commands';
import type { Account, ToolDetection, TraySummary, Usage } from '../shell/types';

/** Hands a summary to the status menu; only inside the shell, and a failure is ignored. */
export function sendTraySummary(summary: TraySummary): void {
  if (!inShell()) return;
  callCommand('update_tray', { summary }).catch(() => {});
}

export interface TrayInputs {
  account: Account | null;
  usage: Usage | null;
  detection: ToolDetection | null;
}

/**
 * Placeholder: the summary's content (budget line and switches) is built together with the budget and
 * the tool catalog, which are not here yet. Until then nothing is sent rather than a wrong summary.
 */
export function buildTraySummary(_inputs: TrayInputs): TraySummary | null {
  return null;
}
