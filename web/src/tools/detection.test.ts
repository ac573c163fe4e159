import { describe, expect, it } from 'vitest';
import type { DetectedDesktopApp, DetectedTool, ToolDetection } from '../shell/types';
import { catalogEntry, catalogName, TERMINAL_ONLY_TOOLS, terminalToolsLine, TOOL_CATALOG } from './catalog';
import {
  agentSwitchFailure,
  appSwitchFailure,
  decideSwitchRequest,
  panelRows,
  rowStatus,
  setupSummary,
  switchLabel,
  withApp,
  withTool,
} from './detection';

const tool = (id: string, over: Partial<DetectedTool> = {}): DetectedTool => ({ id, installed: true, enabled: false, modified: false, ...over });
const app = (id: string, over: Partial<DetectedDesktopApp> = {}): DetectedDesktopApp => ({
  id,
  name: id === 'chatgpt' ? 'ChatGPT' : 'Claude',
  installed: true,
  enabled: false,
  running: false,
  ...over,
});
const detection = (tools: DetectedTool[], desktopApps: DetectedDesktopApp[]): ToolDetection => ({ tools, desktopApps });

describe('catalog', () => {
  it('drops the trailing " Harness" and derives the terminal-only list in catalog order', () => {
    expect(catalogName('deepseek')).toBe('DeepSeek');
    expect(TOOL_CATALOG.map((e) => e.id)).toEqual(['claude', 'codex', 'opencode', 'pi', 'deepseek', 'code-puppy', 'claude-desktop', 'chatgpt']);
    expect(TERMINAL_ONLY_TOOLS.map((e) => e.id)).toEqual(['opencode', 'pi', 'deepseek', 'code-puppy']);
    expect(terminalToolsLine()).toBe('OpenCode, Pi and more run from the terminal.');
    expect(catalogEntry('nope')).toBeUndefined();
    expect(catalogName('nope', 'Other')).toBe('Other');
  });

  it('every install link is an https address', () => {
    for (const entry of TOOL_CATALOG) expect(new URL(entry.installUrl).protocol).toBe('https:');
  });
});

describe('panelRows', () => {
  const summary = (rows: ReturnType<typeof panelRows>) => rows.map((r) => `${r.entry.id}:${r.kind}`);

  it.each([
    ['nothing detected', detection([], []), false, ['claude-desktop:missing', 'chatgpt:missing', 'claude:missing', 'codex:missing']],
    ['nothing detected, setup', detection([], []), true, ['claude-desktop:missing', 'chatgpt:missing']],
    [
      'installed and not',
      detection([tool('claude'), tool('codex', { installed: false }), tool('opencode')], [app('chatgpt'), app('claude-desktop', { installed: false })]),
      false,
      ['claude-desktop:missing', 'chatgpt:app', 'claude:agent', 'codex:missing'],
    ],
    [
      'setup shows installed coding tools only',
      detection([tool('claude'), tool('codex', { installed: false })], []),
      true,
      ['claude-desktop:missing', 'chatgpt:missing', 'claude:agent'],
    ],
  ])('%s', (_name, d, setup, rows) => expect(summary(panelRows(d, setup))).toEqual(rows));

  it('an answer without lists reads as nothing found', () => {
    expect(summary(panelRows({} as ToolDetection))).toHaveLength(4);
  });

  it('a switch answer replaces only its own entry', () => {
    const d = detection([tool('claude'), tool('codex')], [app('chatgpt'), app('claude-desktop')]);
    const t = withTool(d, tool('codex', { enabled: true }));
    expect(t.tools.map((x) => x.enabled)).toEqual([false, true]);
    const a = withApp(d, app('claude-desktop', { enabled: true }));
    expect(a.desktopApps.map((x) => x.enabled)).toEqual([false, true]);
    expect(d.tools[1].enabled).toBe(false);
  });
});

describe('row texts', () => {
  it.each([
    [{ enabled: true, modified: false, busy: false, pausedUntil: 'Jan\u00a01' }, 'Paused until Jan\u00a01'],
    [{ enabled: true, modified: true, busy: false, pausedUntil: 'Jan\u00a01' }, 'Paused until Jan\u00a01'],
    [{ enabled: false, modified: true, busy: false, pausedUntil: 'Jan\u00a01' }, 'Settings changed outside Corvanta Dudo'],
    [{ enabled: true, modified: true, busy: true, pausedUntil: 'Jan\u00a01' }, null],
    [{ enabled: true, modified: false, busy: false, pausedUntil: null }, null],
  ])('%j', (row, text) => expect(rowStatus(row)).toBe(text));

  it('switch labels', () => {
    expect(switchLabel('Codex', true)).toBe('Turn Codex off');
    expect(switchLabel('Codex', false)).toBe('Turn Codex on');
  });
});

describe('failed switches', () => {
  it.each([
    ['app_running', true, { kind: 'restart', denied: false }],
    ['automation_denied', false, { kind: 'restart', denied: true }],
    ['not_installed', true, { kind: 'error', recheck: true, error: { title: "Couldn't turn on ChatGPT", body: "ChatGPT isn't installed on this computer." } }],
    ['quit_timeout', false, { kind: 'error', recheck: false, error: { title: "Couldn't turn off ChatGPT", body: "ChatGPT didn't close. Quit it with Ctrl+Q, then flip the switch again." } }],
    ['engine: no answer', true, { kind: 'error', recheck: false, error: { title: "Couldn't turn on ChatGPT", body: 'engine: no answer' } }],
  ])('desktop app, %s', (code, on, outcome) => expect(appSwitchFailure(code, on, app('chatgpt'))).toEqual(outcome));

  it('quit_timeout names the app by its own name, the title by the catalog name', () => {
    const outcome = appSwitchFailure('quit_timeout', true, app('claude-desktop'));
    expect(outcome).toMatchObject({ error: { title: "Couldn't turn on Claude Desktop", body: "Claude didn't close. Quit it with Ctrl+Q, then flip the switch again." } });
  });

  it.each([
    ['signed_out', { title: "Couldn't turn on Claude Code", body: 'Sign in to Corvanta Dudo first.' }],
    ['failed', { title: "Couldn't turn on Claude Code", body: 'failed' }],
  ])('agent, %s', (code, error) => expect(agentSwitchFailure(code, true, 'claude')).toEqual(error));
});

describe('decideSwitchRequest', () => {
  it.each([
    ['already on', { id: 'claude-desktop', on: true }, [app('claude-desktop', { enabled: true })], { kind: 'toast', text: 'Claude Desktop is already on' }],
    ['already off', { id: 'chatgpt', on: false }, [app('chatgpt')], { kind: 'toast', text: 'ChatGPT is already off' }],
    ['running', { id: 'chatgpt', on: true }, [app('chatgpt', { running: true })], { kind: 'restart', on: true }],
    ['turning on asks first', { id: 'chatgpt', on: true }, [app('chatgpt')], { kind: 'turn-on' }],
    ['turning off goes ahead', { id: 'chatgpt', on: false }, [app('chatgpt', { enabled: true })], { kind: 'switch-off' }],
    ['not installed', { id: 'chatgpt', on: true }, [app('chatgpt', { installed: false })], { kind: 'error', error: { title: "ChatGPT isn't on this computer", body: 'Install ChatGPT, then turn it on here.' } }],
    ['not listed', { id: 'claude-desktop', on: true }, [], { kind: 'error', error: { title: "Claude Desktop isn't on this computer", body: 'Install Claude Desktop, then turn it on here.' } }],
  ])('%s', (_name, request, apps, decision) => expect(decideSwitchRequest(request, detection([], apps))).toMatchObject(decision));
});

describe('setupSummary', () => {
  it.each([
    ['no detection', null, { count: null, anyOn: false }],
    ['a coding tool without a row counts', detection([tool('opencode')], [app('chatgpt', { installed: false })]), { count: 1, anyOn: false }],
    ['an enabled app', detection([], [app('chatgpt', { enabled: true })]), { count: 1, anyOn: true }],
    ['enabled but not installed does not count', detection([tool('codex', { installed: false, enabled: true })], []), { count: 0, anyOn: false }],
  ])('%s', (_name, d, summary) => expect(setupSummary(d)).toEqual(summary));
});
