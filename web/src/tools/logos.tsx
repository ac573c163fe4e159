// Simple drawings of the outside tools' marks, each on a 24-unit grid. Paths filled #211E1E take the
// text colour in the dark theme (the style sheet does that).
import type { ReactElement } from 'react';
import type { LogoKey } from './catalog';

const rays = Array.from({ length: 12 }, (_, i) => {
  const a = (i * Math.PI) / 6;
  const r = i % 2 === 0 ? 10 : 7.5;
  return `M12 12L${(12 + r * Math.cos(a)).toFixed(2)} ${(12 + r * Math.sin(a)).toFixed(2)}`;
}).join('');

const DRAWINGS: Record<LogoKey, () => ReactElement> = {
  claude: () => <path d={rays} stroke="#D97757" strokeWidth="2.6" strokeLinecap="round" />,
  codex: () => (
    <>
      <defs>
        <linearGradient id="codex-mark" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#8B5CF6" />
          <stop offset="1" stopColor="#3B82F6" />
        </linearGradient>
      </defs>
      <path
        d="M7.5 19a4.5 4.5 0 0 1-.6-8.96A5.5 5.5 0 0 1 17.6 8.6 4.2 4.2 0 0 1 17 19z"
        fill="url(#codex-mark)"
      />
      <path d="M9 12.5l2 1.5-2 1.5M12.5 15.5h3" stroke="#fff" strokeWidth="1.4" strokeLinecap="round" strokeLinejoin="round" fill="none" />
    </>
  ),
  opencode: () => (
    <>
      <path d="M5 3h14v18H5z" fill="#211E1E" />
      <path d="M8.5 7h7v10h-7z" fill="#CFCECD" />
    </>
  ),
  pi: () => <path d="M4 5h16v3.5h-3.5V19H13V8.5h-2V19H7.5V8.5H4z" fill="#211E1E" />,
  deepseek: () => (
    <path
      d="M21 7.2c-.4-.2-.6.2-.9.4-1 .9-2.3.8-3.5.6C14.3 4.6 11 3.7 7.6 5 3.4 6.6 2 11.6 4.2 15.4c1.9 3.3 6 4.6 9.6 3.4 1.6-.5 3.6-1.7 4.4-3.4-1.6.9-3.7.7-5.1-.4-1.2-1-1.5-2.6-.7-3.9.6-1 1.8-1.4 2.9-1.1 1.5.4 3.7.2 4.9-1 .5-.5 1.3-1.2.8-1.8z"
      fill="#4D6BFE"
    />
  ),
  'code-puppy': () => (
    <>
      <rect x="3" y="3" width="18" height="18" rx="3" fill="#15131F" />
      <path d="M6 7h12v3H6z" fill="#CAAEF5" />
      <path d="M6 10.5h12v3H6z" fill="#5EEAD4" />
      <path d="M6 14h12v3H6z" fill="#86EFAC" />
    </>
  ),
  chatgpt: () => (
    <g stroke="currentColor" strokeWidth="1.6" fill="none">
      {[0, 60, 120, 180, 240, 300].map((deg) => (
        <rect key={deg} x="9" y="3.5" width="6" height="11" rx="3" transform={`rotate(${deg} 12 12)`} />
      ))}
    </g>
  ),
};

export function ToolLogo({ logo, size }: { logo: LogoKey; size: number }) {
  const Drawing = DRAWINGS[logo];
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" aria-hidden="true">
      <Drawing />
    </svg>
  );
}
