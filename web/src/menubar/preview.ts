// The menu preview's logic: its switch entries, the toasts of its toggles, its keys and clock.
import type { MonthlyBudget } from '../budget/budget';
import { AGENT_IDS, catalogName } from '../tools/catalog';
import type { ToolDetection } from '../shell/types';
import { isLinux, type KeyPress } from '../app/shortcut';

export interface PreviewEntry {
  id: string;
  name: string;
  kind: 'desktop-app' | 'agent';
  enabled: boolean;
}

export const QUIT_TOAST = 'In the menu bar this quits Corvanta Dudo.';

/** The detected desktop apps, then Claude Code and Codex when detected; installed ones only. */
export function previewEntries(detection: ToolDetection | null): PreviewEntry[] {
  if (!detection) return [];
  const apps = detection.desktopApps.map((a) => ({ ...a, kind: 'desktop-app' as const }));
  const agents = AGENT_IDS.flatMap((id) => {
    const tool = detection.tools.find((t) => t.id === id);
    return tool ? [{ ...tool, kind: 'agent' as const }] : [];
  });
  return [...apps, ...agents]
    .filter((e) => e.installed === true)
    .map((e) => ({ id: e.id, name: catalogName(e.id), kind: e.kind, enabled: e.enabled === true }));
}

export function toggleToast(entry: PreviewEntry): string {
  if (!entry.enabled) return `${entry.name} now runs on Corvanta Dudo.`;
  return `${entry.name} is back on your own ${entry.kind === 'agent' ? 'settings' : 'account'}.`;
}

/** The detection with every entry of `id` switched as asked; the toggle's only effect. */
export function withSwitched(detection: ToolDetection | null, id: string, on: boolean): ToolDetection | null {
  if (!detection) return detection;
  return {
    ...detection,
    desktopApps: detection.desktopApps.map((a) => (a.id === id ? { ...a, enabled: on } : a)),
    tools: detection.tools.map((t) => (t.id === id ? { ...t, enabled: on } : t)),
  };
}

/**
 * The menu's keys: Command with neither Option nor Control (on Linux Control alone stands for
 * Command) and O (signed in only) or Q.
 */
export function menuKey(e: KeyPress, signedIn: boolean, linux = isLinux): 'open' | 'quit' | null {
  if (e.altKey) return null;
  const command = (e.metaKey && !e.ctrlKey) || (linux && e.ctrlKey && !e.metaKey);
  if (!command) return null;
  const key = e.key.toLowerCase();
  if (key === 'q') return 'quit';
  if (key === 'o' && signedIn) return 'open';
  return null;
}

/** "Thu, Dec 10" and "2:35 PM". */
export function clockTexts(now: Date): { date: string; time: string } {
  return {
    date: new Intl.DateTimeFormat('en-US', { weekday: 'short', month: 'short', day: 'numeric' }).format(now),
    time: new Intl.DateTimeFormat('en-US', { hour: 'numeric', minute: '2-digit', hour12: true }).format(now),
  };
}

/** The bar's filled share, or none when nothing is to be drawn. */
export function barShare(budget: MonthlyBudget): number {
  const share = budget.reached ? 0 : 1 - budget.fraction;
  return share > 0 ? Math.min(1, share) : 0;
}
