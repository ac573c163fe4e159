import { budgetLine, computeBudget, type MonthlyBudget } from '../budget/budget';
import { inShell } from '../shell/bridge';
import { callCommand } from '../shell/commands';
import { AGENT_IDS, catalogName } from '../tools/catalog';
import type { Account, ToolDetection, TraySummary, Usage } from '../shell/types';

/** Hands a summary to the status menu; only inside the shell, and a failure is ignored. */
export function sendTraySummary(summary: TraySummary): void {
  if (!inShell()) return;
  callCommand('update_tray', { summary }).catch(() => {});
}

export interface TrayInputs {
  account: Account | null;
  usage: Usage | null;
  detection: ToolDetection | null;
}

/** The menu's budget: none without a usage answer or without a limit. */
export function trayBudget(budget: MonthlyBudget | null): TraySummary['budget'] {
  if (!budget || budget.limitUsd === null) return null;
  return {
    line: budgetLine(budget),
    fraction: budget.fraction,
    reached: budget.reached,
    warn: !budget.reached && (budget.low || budget.projectedOver),
  };
}

/** The detected desktop apps in their order (installed or not), then Claude Code and Codex. */
export function traySwitches(detection: ToolDetection | null): TraySummary['switches'] {
  const apps = (detection?.desktopApps ?? []).map((app) => ({
    id: app.id,
    name: catalogName(app.id, app.name),
    installed: app.installed,
    enabled: app.enabled,
  }));
  const agents = AGENT_IDS.map((id) => {
    const tool = detection?.tools.find((t) => t.id === id);
    return { id, name: catalogName(id), installed: tool?.installed === true, enabled: tool?.enabled === true };
  });
  return [...apps, ...agents];
}

/** The status menu's summary, with the budget as of `moment`. */
export function buildTraySummary({ account, usage, detection }: TrayInputs, moment: Date = new Date()): TraySummary {
  return {
    budget: trayBudget(usage ? computeBudget(usage, account, moment) : null),
    switches: traySwitches(detection),
  };
}
