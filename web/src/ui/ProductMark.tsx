import { MARK_32, MARK_48, MARK_MONO_18 } from './markPaths';

/** The three-loop mark; the heavier small drawing at 24 px and below. */
export function ProductMark({ size = 24, title }: { size?: number; title?: string }) {
  const small = size <= 24;
  const paths = small ? MARK_32 : MARK_48;
  const box = small ? 32 : 48;
  return (
    <svg
      width={size}
      height={size}
      viewBox={`0 0 ${box} ${box}`}
      fill="none"
      {...(title ? { role: 'img', 'aria-label': title } : { 'aria-hidden': true })}
    >
      {title && <title>{title}</title>}
      {paths.map((p) => (
        <path key={p.colour} d={p.d} fill={p.colour} />
      ))}
    </svg>
  );
}

/** One-colour mark in the text colour, for the menu-bar picture. */
export function MonoMark({ size = 15 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 18 18" fill="currentColor" aria-hidden="true">
      {MARK_MONO_18.map((d) => (
        <path key={d} d={d} />
      ))}
    </svg>
  );
}

/** The mark with the wordmark, letters in the text colour and an orange dot. */
export function ProductLockup({ height = 18 }: { height?: number }) {
  const width = (height * 124.199) / 25.2;
  return (
    // Visible overflow: where the display face sets the word a little wider, its end is not cut off.
    <svg width={width} height={height} viewBox="0 0 124.199 25.2" role="img" aria-label="Corvanta Dudo" overflow="visible">
      <title>Corvanta Dudo</title>
      <g transform="translate(0 0.6) scale(0.75)">
        {MARK_32.map((p) => (
          <path key={p.colour} d={p.d} fill={p.colour} />
        ))}
      </g>
      <text
        x="30"
        y="18"
        fill="currentColor"
        // A style, not the attribute: presentation attributes take no style variables, and the
        // fallback face is too wide for the drawing's box.
        style={{ fontFamily: 'var(--font-display)' }}
        fontSize="17"
        fontWeight="500"
        letterSpacing="-0.2"
      >
        corvanta<tspan fill="#FC4C02">.</tspan>dudo
      </text>
    </svg>
  );
}
