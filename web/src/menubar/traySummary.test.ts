import { describe, expect, it } from 'vitest';
import { buildTraySummary } from './traySummary';
import type { ToolDetection, Usage } from '../shell/types';

const moment = new Date(2026, 11, 15, 12);
const usage = (spendUsd: number, limitUsd: number | null): Usage => ({
  daily: [{ date: '2026-12-02', spendUsd, requests: 4 }],
  limitUsd,
});
const noAgents = [
  { id: 'claude', name: 'Claude Code', installed: false, enabled: false },
  { id: 'codex', name: 'Codex', installed: false, enabled: false },
];

describe('buildTraySummary', () => {
  it.each([
    ['usage not loaded, no detection', null, null],
    ['no limit although usage is held', usage(10, null), null],
    ['limit reached', usage(120, 100), { line: 'Paused until Jan\u00a01', fraction: 1.2, reached: true, warn: false }],
    ['85% used warns', usage(85, 100), { line: '15% left \u00b7 Resets Jan\u00a01', fraction: 0.85, reached: false, warn: true }],
    ['on pace past the limit warns', usage(50, 100), { line: '50% left \u00b7 Resets Jan\u00a01', fraction: 0.5, reached: false, warn: true }],
    ['comfortable', usage(10, 100), { line: '90% left \u00b7 Resets Jan\u00a01', fraction: 0.1, reached: false, warn: false }],
  ])('%s', (_name, u, budget) => {
    expect(buildTraySummary({ account: null, usage: u, detection: null }, moment)).toEqual({ budget, switches: noAgents });
  });

  it('takes the limit from the account when the usage has none', () => {
    const summary = buildTraySummary({ account: { monthlyLimitUsd: 20 }, usage: usage(5, null), detection: null }, moment);
    expect(summary.budget?.fraction).toBe(0.25);
  });

  it('lists every detected desktop app in order, then the two agents with boolean flags', () => {
    const detection = {
      desktopApps: [
        { id: 'chatgpt', name: 'ChatGPT app', installed: false, enabled: false, running: false },
        { id: 'other-app', name: 'Other App', installed: true, enabled: true, running: false },
        { id: 'claude-desktop', name: 'Claude', installed: true, enabled: true, running: true },
      ],
      tools: [
        { id: 'codex', installed: true, enabled: 'yes', modified: false },
        { id: 'claude', installed: true, enabled: true, modified: false },
      ],
    } as unknown as ToolDetection;
    expect(buildTraySummary({ account: null, usage: null, detection }, moment).switches).toEqual([
      { id: 'chatgpt', name: 'ChatGPT', installed: false, enabled: false },
      { id: 'other-app', name: 'Other App', installed: true, enabled: true },
      { id: 'claude-desktop', name: 'Claude Desktop', installed: true, enabled: true },
      { id: 'claude', name: 'Claude Code', installed: true, enabled: true },
      { id: 'codex', name: 'Codex', installed: true, enabled: false },
    ]);
  });
});
