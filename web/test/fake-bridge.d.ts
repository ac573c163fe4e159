export interface FakeShell {
  calls: { command: string; args: Record<string, unknown>; at: number }[];
  respond(command: string, spec: { answer?: unknown; error?: unknown; delayMs?: number; hold?: boolean }): void;
  emit(event: string, payload?: unknown): number;
  listenerCount(event: string): number;
  callsOf(command: string): { command: string; args: Record<string, unknown>; at: number }[];
  deliver(channelId: number, payload: unknown): void;
  settle(command: string, spec: { answer?: unknown; error?: unknown }): boolean;
  heldCount(command: string): number;
}
export function installFakeBridge(
  win: Window,
  responses?: Record<string, { answer?: unknown; error?: unknown; delayMs?: number; hold?: boolean }>,
): FakeShell;
