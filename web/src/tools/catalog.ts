// The eight tools this program knows, in the order every list shows them, and the lists derived from
// it. The logo drawings live in logos.tsx under the same `logo` keys.

export type ToolKind = 'coding' | 'desktop-app';
export type TileTint = 'peach' | 'lilac' | null;
export type LogoKey = 'claude' | 'codex' | 'opencode' | 'pi' | 'deepseek' | 'code-puppy' | 'chatgpt';

export interface CatalogEntry {
  id: string;
  name: string;
  kind: ToolKind;
  installUrl: string;
  logo: LogoKey;
  tint: TileTint;
}

// Names as stored; a trailing " Harness" is dropped below, so "DeepSeek Harness" shows as DeepSeek.
const STORED: readonly CatalogEntry[] = [
  {
    id: 'claude',
    name: 'Claude Code',
    kind: 'coding',
    installUrl: 'https://docs.claude.com/en/docs/claude-code/quickstart#step-1%3A-install-claude-code',
    logo: 'claude',
    tint: 'peach',
  },
  { id: 'codex', name: 'Codex', kind: 'coding', installUrl: 'https://github.com/openai/codex', logo: 'codex', tint: 'lilac' },
  { id: 'opencode', name: 'OpenCode', kind: 'coding', installUrl: 'https://github.com/sst/opencode', logo: 'opencode', tint: null },
  {
    id: 'pi',
    name: 'Pi',
    kind: 'coding',
    installUrl: 'https://github.com/badlogic/pi-mono/tree/main/packages/coding-agent#quick-start',
    logo: 'pi',
    tint: null,
  },
  {
    id: 'deepseek',
    name: 'DeepSeek Harness',
    kind: 'coding',
    installUrl: 'https://github.com/deepseek-ai',
    logo: 'deepseek',
    tint: null,
  },
  {
    id: 'code-puppy',
    name: 'Code Puppy',
    kind: 'coding',
    installUrl: 'https://github.com/mpfaffenberger/code_puppy',
    logo: 'code-puppy',
    tint: null,
  },
  // The desktop apps have no builds for this system: "Get" opens each app's own download page.
  { id: 'claude-desktop', name: 'Claude Desktop', kind: 'desktop-app', installUrl: 'https://claude.ai/download', logo: 'claude', tint: 'peach' },
  { id: 'chatgpt', name: 'ChatGPT', kind: 'desktop-app', installUrl: 'https://openai.com/chatgpt/download/', logo: 'chatgpt', tint: 'lilac' },
];

export const TOOL_CATALOG: readonly CatalogEntry[] = STORED.map((entry) => ({
  ...entry,
  name: entry.name.replace(/ Harness$/, ''),
}));

export function catalogEntry(id: string): CatalogEntry | undefined {
  return TOOL_CATALOG.find((entry) => entry.id === id);
}

/** The catalog name, else the given fallback. */
export function catalogName(id: string, fallback: string = id): string {
  return catalogEntry(id)?.name ?? fallback;
}

/** The only tools that get a row, in this order. */
export const PANEL_TOOL_IDS: readonly string[] = ['claude-desktop', 'chatgpt', 'claude', 'codex'];

/** The coding tools without a row, in catalog order. */
export const TERMINAL_ONLY_TOOLS: readonly CatalogEntry[] = TOOL_CATALOG.filter(
  (entry) => entry.kind === 'coding' && !PANEL_TOOL_IDS.includes(entry.id),
);

/** The coding tools that have a switch. */
export const AGENT_IDS: readonly string[] = ['claude', 'codex'];

/** "OpenCode, Pi and more run from the terminal." */
export function terminalToolsLine(): string {
  return `${TERMINAL_ONLY_TOOLS.slice(0, 2)
    .map((entry) => entry.name)
    .join(', ')} and more run from the terminal.`;
}
