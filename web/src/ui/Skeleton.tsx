import type { CSSProperties } from 'react';

export function Skeleton({ width, height, className = '' }: { width?: CSSProperties['width']; height?: CSSProperties['height']; className?: string }) {
  return <div className={`skeleton ${className}`} style={{ width, height, borderRadius: 5 }} aria-hidden="true" />;
}
