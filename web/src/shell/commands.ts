// The page's one wrapper for the program's own native commands.
import { inShell, shellBridge, type ShellChannel } from './bridge';
import type { Account, DetectedDesktopApp, DetectedTool, PendingSignIn, ToolDetection, TraySummary } from './types';

export { inShell } from './bridge';

import { CommandError } from './errors';

export { CommandError } from './errors';

/** Every command the page may call: its arguments and its answer. */
export interface Commands {
  sign_in: { args: { onPending: ShellChannel<PendingSignIn> }; answer: Account };
  restore_session: { args: undefined; answer: Account | null };
  sign_out: { args: undefined; answer: null };
  api_get: { args: { path: string }; answer: unknown };
  set_agent: { args: { id: string; on: boolean }; answer: { status: DetectedTool } };
  set_desktop_app: { args: { id: string; on: boolean; restart: boolean }; answer: { status: DetectedDesktopApp } };
  detect_tools: { args: undefined; answer: ToolDetection };
  launch_tool: { args: { tool: string }; answer: null };
  cancel_sign_in: { args: undefined; answer: null };
  app_config: { args: undefined; answer: { webUrl: string } };
  update_tray: { args: { summary: TraySummary }; answer: null };
  menu_bar_visible: { args: undefined; answer: boolean };
  set_menu_bar_visible: { args: { visible: boolean }; answer: null };
  take_pending_dudo: { args: undefined; answer: string | null };
}

export type CommandName = keyof Commands;

export function toCommandError(reason: unknown): CommandError {
  if (reason instanceof CommandError) return reason;
  if (typeof reason === 'string') return new CommandError(reason);
  if (reason instanceof Error) return new CommandError(reason.message);
  return new CommandError('unknown');
}

export async function callCommand<K extends CommandName>(
  command: K,
  ...args: Commands[K]['args'] extends undefined ? [] : [Commands[K]['args']]
): Promise<Commands[K]['answer']> {
  const bridge = shellBridge();
  if (!bridge || !inShell()) throw new CommandError('not_in_shell');
  try {
    return (await bridge.invoke(command, args[0] ?? {})) as Commands[K]['answer'];
  } catch (reason) {
    throw toCommandError(reason);
  }
}

/** How any failure becomes text, the same on every screen. */
export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return String(failure);
}
