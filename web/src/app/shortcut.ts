export interface KeyPress {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
}

/** True on Linux desktops, where Control is the usual command modifier. */
export const isLinux = typeof navigator !== 'undefined' && /Linux/i.test(navigator.platform || navigator.userAgent);

/**
 * Command-comma opens Settings, with neither Option nor Control held. On Linux Control-comma does too,
 * under the same rule: the one modifier and no other.
 */
export function isSettingsShortcut(e: KeyPress, linux = isLinux): boolean {
  if (e.key !== ',' || e.altKey) return false;
  if (e.metaKey && !e.ctrlKey) return true;
  return linux && e.ctrlKey && !e.metaKey;
}
