/**
 * Stands in for a screen that is not built yet, so the frame around it can be used and tested.
 * It says which screen will be there and shows nothing pretending to be that screen.
 */
export function Placeholder({ screen, children }: { screen: string; children?: React.ReactNode }) {
  return (
    <div data-placeholder={screen} className="rounded-[10px] border border-dashed border-line-2 p-6 text-muted">
      <p className="text-[13px]">Placeholder: the {screen} will be here.</p>
      {children}
    </div>
  );
}
