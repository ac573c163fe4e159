// The only module that touches the native shell's bridge object. The shell injects it at document
// start, so its presence when this script loads is what tells us we run inside the app.
import { CommandError } from './errors';

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface ShellChannel<T = unknown> {
  onmessage: (message: T) => void;
  readonly id: number;
  toJSON(): string;
}

export interface ShellBridge {
  invoke(command: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<() => Promise<void>>;
  Channel: new <T>(onmessage?: (message: T) => void) => ShellChannel<T>;
}

declare global {
  interface Window {
    __CORVANTA_SHELL__?: ShellBridge;
  }
}

const bridge: ShellBridge | undefined = typeof window === 'undefined' ? undefined : window.__CORVANTA_SHELL__;

export function inShell(): boolean {
  return bridge !== undefined;
}

export function shellBridge(): ShellBridge | undefined {
  return bridge;
}

export function newChannel<T>(onmessage: (message: T) => void): ShellChannel<T> {
  // The same failure as a command called outside the shell, so callers handle both alike.
  if (!bridge) throw new CommandError('not_in_shell');
  return new bridge.Channel<T>(onmessage);
}
