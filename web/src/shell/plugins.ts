// The shell's plugin commands: called directly (not through callCommand) and only inside the shell;
// a failure reaches the caller as the shell's rejection value.
import { inShell, shellBridge } from './bridge';

export function callPlugin<T = unknown>(command: string, args?: object): Promise<T> {
  const bridge = shellBridge();
  if (!bridge) return Promise.reject('not_in_shell');
  return bridge.invoke(command, args ?? {}) as Promise<T>;
}

/** Opens a URL in the default browser (or the app that handles it). */
export async function openExternal(url: string): Promise<void> {
  if (inShell()) {
    await callPlugin('plugin:opener|open_url', { url });
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}

/** Opens a page of the account's website. */
export function openWeb(webUrl: string, path: string): Promise<void> {
  return openExternal(webUrl + path);
}
