import { beforeEach, describe, expect, it } from 'vitest';
import { AUTOMATION_KEY, automationAllowed, LAUNCHES_KEY, readLaunches, recordLaunch, rememberAutomationAllowed } from './storedLists';

describe('recent launches', () => {
  beforeEach(() => window.localStorage.clear());

  it('puts the newest first, once, and keeps eight', () => {
    for (const id of ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i']) recordLaunch(id);
    recordLaunch('e');
    expect(readLaunches()).toEqual(['e', 'i', 'h', 'g', 'f', 'd', 'c', 'b']);
  });

  it.each(['not json', '{"a":1}', '"codex"'])('reads %j as empty', (text) => {
    window.localStorage.setItem(LAUNCHES_KEY, text);
    expect(readLaunches()).toEqual([]);
    recordLaunch('codex');
    expect(readLaunches()).toEqual(['codex']);
  });

  it('drops entries that are not texts', () => {
    window.localStorage.setItem(LAUNCHES_KEY, '["claude", 3, null, "codex"]');
    recordLaunch('pi');
    expect(JSON.parse(window.localStorage.getItem(LAUNCHES_KEY)!)).toEqual(['pi', 'claude', 'codex']);
  });
});

describe('automation list', () => {
  beforeEach(() => window.localStorage.clear());

  it('appends once and answers membership', () => {
    expect(automationAllowed('chatgpt')).toBe(false);
    rememberAutomationAllowed('chatgpt');
    rememberAutomationAllowed('chatgpt');
    rememberAutomationAllowed('claude-desktop');
    expect(automationAllowed('chatgpt')).toBe(true);
    expect(JSON.parse(window.localStorage.getItem(AUTOMATION_KEY)!)).toEqual(['chatgpt', 'claude-desktop']);
  });

  it('answers no for unreadable storage', () => {
    window.localStorage.setItem(AUTOMATION_KEY, '[chatgpt');
    expect(automationAllowed('chatgpt')).toBe(false);
  });
});
