/** The message shown under the sign-in screen for a failure code. */
export function signInMessage(code: string): string {
  switch (code) {
    case 'revoked':
      return 'This computer was signed out. Sign in again to keep going.';
    case 'expired':
      return 'The sign-in code expired before it was approved. Try again.';
    case 'denied':
      return 'Sign-in was turned down in the browser.';
    case 'no_organization':
      return "Your account isn't part of a Corvanta Dudo organization yet, so this computer stays signed out. Ask your IT team to add you.";
    case 'http_429':
      return 'Too many sign-in attempts. Wait a minute and try again.';
  }
  if (code.startsWith('network')) return "Can't reach Corvanta Dudo. Check your connection and try again.";
  return `Sign-in didn't finish (${code}). Try again.`;
}
