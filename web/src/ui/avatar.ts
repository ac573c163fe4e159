/** Up to two capital letters standing for a person. */
export function avatarInitials(name: string | undefined, email: string | undefined): string {
  const source = name?.trim() || (email ?? '').split('@')[0] || '?';
  const words = source.split(/[\s._-]+/).filter((w) => w.length > 0);
  let letters: string;
  if (words.length >= 2) letters = Array.from(words[0])[0] + Array.from(words[1])[0];
  else letters = words.length === 1 ? Array.from(words[0]).slice(0, 2).join('') : '?';
  return letters.toUpperCase();
}

export interface AvatarColours {
  background: string;
  text: string;
}

const PAIRS: AvatarColours[] = [
  { background: 'var(--color-peach-02)', text: '#9a3412' },
  { background: 'var(--color-pink-02)', text: '#9c1580' },
  { background: 'var(--color-purple-02)', text: 'var(--color-purple-ink)' },
];

/** Index into the colour pairs, fixed per e-mail so a person keeps their colour. */
export function avatarColourIndex(email: string): number {
  let h = 0;
  for (let i = 0; i < email.length; i++) h = (Math.imul(h, 31) + email.charCodeAt(i)) >>> 0;
  const i = h % 4;
  return i === 3 ? Math.floor(h / 4) % 3 : i;
}

export function avatarColours(email: string): AvatarColours {
  return PAIRS[avatarColourIndex(email)];
}
