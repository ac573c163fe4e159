// Shapes of what the native side answers, as far as the page reads them.

export interface Account {
  user?: { name?: string; email?: string; avatarUrl?: string };
  organization?: { name?: string } | null;
  monthlyLimitUsd?: number | null;
  [member: string]: unknown;
}

export interface UsageDay {
  date: string;
  spendUsd: number;
  requests: number;
}

export interface Usage {
  daily?: UsageDay[];
  spendUsd?: number;
  requests?: number;
  limitUsd?: number | null;
  [member: string]: unknown;
}

export interface DetectedTool {
  id: string;
  installed: boolean;
  enabled: boolean;
  modified: boolean;
}

export interface DetectedDesktopApp {
  id: string;
  name: string;
  installed: boolean;
  enabled: boolean;
  running: boolean;
}

export interface ToolDetection {
  tools: DetectedTool[];
  desktopApps: DetectedDesktopApp[];
}

export interface PendingSignIn {
  userCode: string;
  verificationUrl: string;
}

export interface SwitchRequest {
  id: string;
  on: boolean;
}

export interface TraySummary {
  budget: { line: string; fraction: number; reached: boolean; warn: boolean } | null;
  switches: { id: string; name: string; installed: boolean; enabled: boolean }[];
}

/** A member of an answer that the page shows as text; anything else counts as missing. */
export function textMember(value: unknown): string {
  return typeof value === 'string' ? value : '';
}
