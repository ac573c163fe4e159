/** A failed native command; `code` (and the message) is the native error text unchanged. */
export class CommandError extends Error {
  readonly code: string;
  constructor(code: string) {
    super(code);
    this.name = 'CommandError';
    this.code = code;
  }
}

/** The engine's code for a device key kept in a keyring that is locked now. */
export const KEYRING_LOCKED = 'keychain_locked';
