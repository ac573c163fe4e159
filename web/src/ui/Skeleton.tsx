import type { CSSProperties } from 'react';

export function Skeleton({ width, height, className = '' }: { width?: CSSProperties['width']; height?: CSSProperties['height']; className?: string }) {
  // Never wider than its column: a narrow window shortens a placeholder as it would wrap the text.
  return <div className={`skeleton ${className}`} style={{ width, maxWidth: '100%', height, borderRadius: 5 }} aria-hidden="true" />;
}
