import type { CSSProperties, ReactNode } from 'react';

export function Panel({
  title,
  badge,
  note,
  action,
  index,
  children,
}: {
  title?: ReactNode;
  badge?: ReactNode;
  note?: ReactNode;
  action?: ReactNode;
  /** Place in the screen's entrance sequence. */
  index?: number;
  children: ReactNode;
}) {
  const hasHead = title !== undefined || note !== undefined || action !== undefined;
  return (
    <section className="rise" style={index !== undefined ? ({ '--i': index } as CSSProperties) : undefined}>
      {hasHead && (
        <div className="mb-[10px] flex items-end justify-between gap-4">
          <div className="min-w-0">
            {title !== undefined && (
              <h2 className="t-h2 flex items-center gap-2">
                {title}
                {badge}
              </h2>
            )}
            {note !== undefined && <p className="mt-[3px] text-[12px] text-muted">{note}</p>}
          </div>
          {action && <div className="flex-none">{action}</div>}
        </div>
      )}
      <div className="panel group overflow-hidden">{children}</div>
    </section>
  );
}
