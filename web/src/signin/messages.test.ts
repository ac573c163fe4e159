import { describe, expect, it } from 'vitest';
import { signInMessage } from './messages';

describe('signInMessage', () => {
  it.each([
    ['revoked', 'This computer was signed out. Sign in again to keep going.'],
    ['expired', 'The sign-in code expired before it was approved. Try again.'],
    ['denied', 'Sign-in was turned down in the browser.'],
    ['no_organization', "Your account isn't part of a Corvanta Dudo organization yet, so this computer stays signed out. Ask your IT team to add you."],
    ['http_429', 'Too many sign-in attempts. Wait a minute and try again.'],
    ['network', "Can't reach Corvanta Dudo. Check your connection and try again."],
    ['network: connection refused', "Can't reach Corvanta Dudo. Check your connection and try again."],
    ['Network', "Sign-in didn't finish (Network). Try again."],
    ['not_in_shell', "Sign-in didn't finish (not_in_shell). Try again."],
  ])('%s', (code, message) => {
    expect(signInMessage(code)).toBe(message);
  });
});
