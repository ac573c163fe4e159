// The update flow: silent checks at start and every four hours, a visible check from the settings
// page or the application menu, and download-install-restart with progress. One `Updater` lives
// as long as the page; the settings page and the Home banner draw its state.
import { inShell, newChannel } from '../shell/bridge';
import { callPlugin } from '../shell/plugins';

export type UpdateStatus =
  | { status: 'idle' }
  | { status: 'checking' }
  | { status: 'available'; version: string }
  | { status: 'current' }
  | { status: 'failed'; message: string }
  | { status: 'installing'; version: string; progress: number | null };

/** What the updater plugin answers for a newer version: its description and its handle. */
export interface FoundUpdate {
  version: string;
  rid: number;
  [member: string]: unknown;
}

export type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: string; data?: unknown };

/** The native side of the flow; the real one calls the shell's plugins. */
export interface UpdaterShell {
  inShell(): boolean;
  check(): Promise<FoundUpdate | null>;
  downloadAndInstall(update: FoundUpdate, onEvent: (e: DownloadEvent) => void): Promise<void>;
  restart(): Promise<void>;
  warn(message: string): void;
  toast(message: string): void;
}

export const CHECK_TIMEOUT_MS = 30_000;
export const CHECK_INTERVAL_MS = 14_400_000;
export const CHECK_FAILED_MESSAGE = "Couldn't reach the update server.";
/**
 * The native side's reasons why this copy does not update itself. They are not about the network,
 * so a visible check shows them as they are; any other failure reads CHECK_FAILED_MESSAGE.
 */
export const NOT_UPDATABLE_MESSAGES: readonly string[] = [
  'Updates for this copy come from its package manager.',
  "This copy doesn't update itself: its folder holds files that aren't the program's.",
  "This copy doesn't update itself: its folder can't be swapped for a new version where it is.",
];

/** The failure's text: itself when it is a text, its message when it is an error, else "unknown". */
export function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'object' && failure !== null && typeof (failure as { message?: unknown }).message === 'string')
    return (failure as { message: string }).message;
  return 'unknown';
}

/** The button text while installing. */
export function progressLabel(state: { progress: number | null }): string {
  if (state.progress === null) return 'Downloading';
  if (state.progress >= 1) return 'Restarting';
  return `Downloading ${Math.round(state.progress * 100)}%`;
}

export interface Updater {
  state(): UpdateStatus;
  subscribe(listener: () => void): () => void;
  checkForUpdate(visible: boolean): Promise<void>;
  checkNow(): Promise<void>;
  install(): Promise<void>;
  /** Silent check now and every four hours; the returned function stops the timer. */
  start(): () => void;
}

export function createUpdater(shell: UpdaterShell): Updater {
  let state: UpdateStatus = { status: 'idle' };
  let found: FoundUpdate | null = null;
  let busy = false;
  const listeners = new Set<() => void>();
  const set = (next: UpdateStatus) => {
    state = next;
    for (const l of [...listeners]) l();
  };

  async function checkForUpdate(visible: boolean) {
    if (busy || !shell.inShell()) return;
    busy = true;
    if (visible) set({ status: 'checking' });
    try {
      const update = await shell.check();
      if (update) {
        found = update;
        set({ status: 'available', version: update.version });
      } else if (visible) {
        found = null;
        set({ status: 'current' });
      } else if (found) {
        // An update found earlier is gone: offer nothing that is no longer there.
        found = null;
        if (state.status === 'available') set({ status: 'idle' });
      }
    } catch (failure) {
      const text = failureText(failure);
      shell.warn(`Update check failed: ${text}`);
      if (visible)
        set({ status: 'failed', message: NOT_UPDATABLE_MESSAGES.includes(text) ? text : CHECK_FAILED_MESSAGE });
    } finally {
      busy = false;
    }
  }

  async function install() {
    if (!found || busy) return;
    const update = found;
    busy = true;
    let total = 0;
    let received = 0;
    set({ status: 'installing', version: update.version, progress: null });
    try {
      await shell.downloadAndInstall(update, (e) => {
        if (e.event === 'Started') {
          total = (e.data as { contentLength?: number } | undefined)?.contentLength ?? 0;
        } else if (e.event === 'Progress') {
          received += (e.data as { chunkLength: number }).chunkLength;
          const progress = total > 0 ? Math.min(received / total, 1) : null;
          set({ status: 'installing', version: update.version, progress });
        }
      });
      await shell.restart();
    } catch (failure) {
      const text = failureText(failure);
      shell.warn(`Update install failed: ${text}`);
      shell.toast(`Couldn't install the update (${text})`);
      set({ status: 'available', version: update.version });
      busy = false;
    }
  }

  return {
    state: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    checkForUpdate,
    checkNow: () => checkForUpdate(true),
    install,
    start() {
      void checkForUpdate(false);
      const timer = setInterval(() => void checkForUpdate(false), CHECK_INTERVAL_MS);
      return () => clearInterval(timer);
    },
  };
}

/** The flow over the shell's updater, process and console. */
export function shellUpdater(toast: (message: string) => void): Updater {
  return createUpdater({
    inShell,
    check: () => callPlugin<FoundUpdate | null>('plugin:updater|check', { timeout: CHECK_TIMEOUT_MS }),
    downloadAndInstall: async (update, onEvent) => {
      await callPlugin('plugin:updater|download_and_install', { onEvent: newChannel(onEvent), rid: update.rid });
    },
    restart: async () => {
      await callPlugin('plugin:process|restart');
    },
    warn: (message) => console.warn(message),
    toast,
  });
}
