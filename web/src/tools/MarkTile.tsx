import type { CatalogEntry } from './catalog';
import { ToolLogo } from './logos';

/** The square behind a tool's logo: radius 24% and logo 56% of the size, to whole pixels. */
export function MarkTile({ entry, size }: { entry: Pick<CatalogEntry, 'logo' | 'tint'>; size: number }) {
  const tint = entry.tint === 'peach' ? ' is-peach' : entry.tint === 'lilac' ? ' is-lilac' : '';
  return (
    <span
      className={`mark-tile flex-none${tint}`}
      style={{ width: size, height: size, borderRadius: Math.round(size * 0.24) }}
      aria-hidden="true"
    >
      <ToolLogo logo={entry.logo} size={Math.round(size * 0.56)} />
    </span>
  );
}
