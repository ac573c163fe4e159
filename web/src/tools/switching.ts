// The page's calls of the switch and launch commands: each records the launch when it turned a tool
// on (or opened it), wherever it is called from.
import { callCommand } from '../shell/commands';
import type { DetectedDesktopApp, DetectedTool } from '../shell/types';
import { recordLaunch } from './storedLists';

export async function setDesktopApp(id: string, on: boolean, restart: boolean): Promise<DetectedDesktopApp> {
  const { status } = await callCommand('set_desktop_app', { id, on, restart });
  if (on) recordLaunch(id);
  return status;
}

export async function setAgent(id: string, on: boolean): Promise<DetectedTool> {
  const { status } = await callCommand('set_agent', { id, on });
  if (on) recordLaunch(id);
  return status;
}

/** Opens a terminal coding tool through the native launch. */
export async function openTerminalTool(id: string): Promise<void> {
  await callCommand('launch_tool', { tool: id });
  recordLaunch(id);
}
