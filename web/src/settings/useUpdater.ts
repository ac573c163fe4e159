import { createContext, useContext, useSyncExternalStore } from 'react';
import type { UpdateStatus, Updater } from './updateFlow';

/** The page's one updater, made by the root. */
export const UpdaterContext = createContext<Updater | null>(null);

export function useUpdater(): Updater | null {
  return useContext(UpdaterContext);
}

const IDLE: UpdateStatus = { status: 'idle' };

/** The updater's status; the caller is drawn again on each change. */
export function useUpdateStatus(): UpdateStatus {
  const updater = useUpdater();
  return useSyncExternalStore(
    (notify) => (updater ? updater.subscribe(notify) : () => {}),
    () => (updater ? updater.state() : IDLE),
  );
}
