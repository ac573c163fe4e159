export function orgInitial(name: string): string {
  const first = Array.from(name.trim())[0];
  return first ? first.toUpperCase() : '?';
}

export function OrgInitial({ name }: { name: string }) {
  return (
    <span
      aria-hidden="true"
      className="flex h-5 w-5 flex-none items-center justify-center rounded-[6px] bg-navy text-[9.5px] font-semibold text-white"
    >
      {orgInitial(name)}
    </span>
  );
}
