// Pure decisions of the tools panel: which rows to draw from a detection, what each row says, what a
// failed switch or a pending switch request turns into, and the setup page's counts.
import type { DetectedDesktopApp, DetectedTool, SwitchRequest, ToolDetection } from '../shell/types';
import { catalogEntry, catalogName, PANEL_TOOL_IDS, type CatalogEntry } from './catalog';

export type PanelRow =
  | { kind: 'missing'; entry: CatalogEntry }
  | { kind: 'agent'; entry: CatalogEntry; tool: DetectedTool }
  | { kind: 'app'; entry: CatalogEntry; app: DetectedDesktopApp };

function listOf<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

export function findTool(detection: ToolDetection, id: string): DetectedTool | undefined {
  return listOf<DetectedTool>(detection.tools).find((tool) => tool?.id === id);
}

export function findApp(detection: ToolDetection, id: string): DetectedDesktopApp | undefined {
  return listOf<DetectedDesktopApp>(detection.desktopApps).find((app) => app?.id === id);
}

/**
 * The rows of the panel, in panel order. In setup mode the desktop apps always show and the coding
 * tools only when installed.
 */
export function panelRows(detection: ToolDetection, setup = false): PanelRow[] {
  const rows: PanelRow[] = [];
  for (const id of PANEL_TOOL_IDS) {
    const entry = catalogEntry(id)!;
    if (entry.kind === 'desktop-app') {
      const app = findApp(detection, id);
      rows.push(app?.installed ? { kind: 'app', entry, app } : { kind: 'missing', entry });
    } else {
      const tool = findTool(detection, id);
      if (setup && !tool?.installed) continue;
      rows.push(tool?.installed ? { kind: 'agent', entry, tool } : { kind: 'missing', entry });
    }
  }
  return rows;
}

/** A switched tool's answer replaces only the entry with its own id. */
export function withTool(detection: ToolDetection, status: DetectedTool): ToolDetection {
  return { ...detection, tools: listOf<DetectedTool>(detection.tools).map((t) => (t?.id === status.id ? status : t)) };
}

export function withApp(detection: ToolDetection, status: DetectedDesktopApp): ToolDetection {
  return {
    ...detection,
    desktopApps: listOf<DetectedDesktopApp>(detection.desktopApps).map((a) => (a?.id === status.id ? status : a)),
  };
}

/** The line under a row's name, or none. */
export function rowStatus(row: { enabled: boolean; modified?: boolean; busy: boolean; pausedUntil: string | null }): string | null {
  if (row.pausedUntil && row.enabled && !row.busy) return `Paused until ${row.pausedUntil}`;
  if (row.modified && !row.busy) return 'Settings changed outside Corvanta Dudo';
  return null;
}

export function switchLabel(name: string, shownOn: boolean): string {
  return `Turn ${name} ${shownOn ? 'off' : 'on'}`;
}

export interface SwitchError {
  title: string;
  body: string;
}

const onOff = (on: boolean) => (on ? 'on' : 'off');

export type AppSwitchOutcome =
  | { kind: 'restart'; denied: boolean }
  | { kind: 'error'; error: SwitchError; recheck: boolean };

/** What a failed desktop-app switch turns into. */
export function appSwitchFailure(code: string, on: boolean, app: DetectedDesktopApp): AppSwitchOutcome {
  if (code === 'app_running') return { kind: 'restart', denied: false };
  if (code === 'automation_denied') return { kind: 'restart', denied: true };
  const display = catalogName(app.id, app.name);
  const title = `Couldn't turn ${onOff(on)} ${display}`;
  if (code === 'not_installed') return { kind: 'error', recheck: true, error: { title, body: `${display} isn't installed on this computer.` } };
  if (code === 'quit_timeout') {
    return { kind: 'error', recheck: false, error: { title, body: `${app.name} didn't close. Quit it with Ctrl+Q, then flip the switch again.` } };
  }
  return { kind: 'error', recheck: false, error: { title, body: code } };
}

export function agentSwitchFailure(code: string, on: boolean, id: string): SwitchError {
  return {
    title: `Couldn't turn ${onOff(on)} ${catalogName(id)}`,
    body: code === 'signed_out' ? 'Sign in to Corvanta Dudo first.' : code,
  };
}

export type RequestDecision =
  | { kind: 'toast'; text: string }
  | { kind: 'restart'; app: DetectedDesktopApp; on: boolean }
  | { kind: 'turn-on'; app: DetectedDesktopApp }
  | { kind: 'switch-off'; app: DetectedDesktopApp }
  | { kind: 'error'; error: SwitchError };

/** How the Home page's panel handles a switch request from the status menu or a launch link. */
export function decideSwitchRequest(request: SwitchRequest, detection: ToolDetection): RequestDecision {
  const name = catalogName(request.id);
  const app = findApp(detection, request.id);
  if (!app?.installed) {
    return { kind: 'error', error: { title: `${name} isn't on this computer`, body: `Install ${name}, then turn it on here.` } };
  }
  if (app.enabled === request.on) return { kind: 'toast', text: `${name} is already ${onOff(request.on)}` };
  if (app.running) return { kind: 'restart', app, on: request.on };
  if (request.on) return { kind: 'turn-on', app };
  return { kind: 'switch-off', app };
}

/** The setup page's heading, text and button, from the detection (none while it is not held). */
export function setupSummary(detection: ToolDetection | null): { count: number | null; anyOn: boolean } {
  if (!detection) return { count: null, anyOn: false };
  const installed = [...listOf<DetectedDesktopApp>(detection.desktopApps), ...listOf<DetectedTool>(detection.tools)].filter(
    (entry) => entry?.installed,
  );
  return { count: installed.length, anyOn: installed.some((entry) => entry.enabled) };
}
