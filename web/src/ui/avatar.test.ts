import { describe, expect, it } from 'vitest';
import { avatarColourIndex, avatarInitials } from './avatar';
import { orgInitial } from './OrgInitial';
import { organizationName } from '../app/Sidebar';

describe('avatarInitials', () => {
  it.each([
    ['Ada Lovelace', 'x@y.z', 'AL'],
    ['  ada   byron lovelace ', '', 'AB'],
    ['Cher', 'x@y.z', 'CH'],
    ['', 'jane.doe@example.com', 'JD'],
    ['   ', 'jane_doe-smith@example.com', 'JD'],
    [undefined, 'bob@example.com', 'BO'],
    ['', '', '?'],
    ['', '@example.com', '?'],
    ['...', 'x@y.z', '?'],
    ['x', '', 'X'],
    ['émile zola', '', 'ÉZ'],
    ['😀 smile', '', '😀S'],
  ])('%j / %j gives %s', (name, email, expected) => {
    expect(avatarInitials(name, email)).toBe(expected);
  });
});

// The colour rule computed the slow, obvious way, to check the 32-bit arithmetic.
function referenceIndex(email: string): number {
  let h = 0n;
  for (let i = 0; i < email.length; i++) h = (h * 31n + BigInt(email.charCodeAt(i))) % 2n ** 32n;
  const i = Number(h % 4n);
  return i === 3 ? Number((h / 4n) % 3n) : i;
}

describe('avatarColourIndex', () => {
  it.each([
    ['', 0],
    ['a', 1], // 97 mod 4
    ['b', 2], // 98 mod 4
    ['c', 0], // 99 mod 4 is 3, so (99 div 4) mod 3 = 24 mod 3
    ['g', 1], // 103 mod 4 is 3, so 25 mod 3
  ])('%j gives %i', (email, index) => {
    expect(avatarColourIndex(email)).toBe(index);
  });

  it('agrees with exact arithmetic on long addresses that overflow 32 bits', () => {
    for (const email of ['someone.with.a.long.name@corvanta.example', 'ÿÿÿÿÿÿÿÿÿÿÿÿ@x', 'a'.repeat(200), 'ümlaut@例え.jp']) {
      expect(avatarColourIndex(email)).toBe(referenceIndex(email));
    }
  });
});

describe('organisation tile', () => {
  it.each([
    ['acme', 'A'],
    ['  zeta corp', 'Z'],
    ['   ', '?'],
    ['', '?'],
    ['ärzte', 'Ä'],
  ])('%j shows %s', (name, letter) => {
    expect(orgInitial(name)).toBe(letter);
  });

  it('names the organisation, else "Your company"', () => {
    expect(organizationName({ organization: { name: 'Acme' } })).toBe('Acme');
    expect(organizationName({ organization: { name: '' } })).toBe('Your company');
    expect(organizationName({ organization: null })).toBe('Your company');
    expect(organizationName(null)).toBe('Your company');
  });
});
