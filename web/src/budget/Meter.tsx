/** The drawn width of a meter's fill: none at exactly 0, else at least a visible sliver. */
export function meterWidth(value: number): number {
  const v = Math.min(1, Math.max(0, Number.isFinite(value) ? value : 0));
  return v === 0 ? 0 : Math.max(0.015, v);
}

export function Meter({ value, ticks, label, title, height = 6 }: { value: number; ticks: number[]; label: string; title: string; height?: number }) {
  const width = meterWidth(value);
  return (
    <div
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(Math.min(1, Math.max(0, value)) * 100)}
      aria-label={label}
      aria-valuetext={title}
      title={title}
      className="meter-track relative w-full overflow-hidden rounded-full"
      style={{ height }}
    >
      {width > 0 && (
        <div
          className="meter-fill brand-gradient absolute inset-0"
          data-testid="meter-fill"
          style={{ clipPath: `inset(0 ${((1 - width) * 100).toFixed(3)}% 0 0)` }}
        />
      )}
      {ticks.map((t) => (
        <span key={t} className="absolute top-0 h-full w-px bg-surface" style={{ left: `${Math.min(1, Math.max(0, t)) * 100}%` }} />
      ))}
    </div>
  );
}
