import { createContext, useCallback, useContext } from 'react';
import { openWeb } from '../shell/plugins';

/** The account website's base URL, as the native side names it. */
export const WebUrlContext = createContext('');

/** `openWeb` bound to the current base URL, for screens that link to the website. */
export function useOpenWeb(): (path: string) => Promise<void> {
  const webUrl = useContext(WebUrlContext);
  return useCallback((path: string) => openWeb(webUrl, path), [webUrl]);
}
