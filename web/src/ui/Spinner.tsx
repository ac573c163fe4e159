export function Spinner({ size = 14, label }: { size?: number; label?: string }) {
  return (
    <span
      className="mspinner"
      style={{ width: size, height: size }}
      {...(label ? { role: 'status', 'aria-label': label } : { 'aria-hidden': true })}
    />
  );
}
