export type Route = 'overview' | 'settings' | 'connect' | 'menubar';

const ROUTES: readonly Route[] = ['overview', 'settings', 'connect', 'menubar'];

/** The page shown for an address hash; anything that is not a route shows Home. */
export function routeFromHash(hash: string): Route {
  let rest = hash.startsWith('#') ? hash.slice(1) : hash;
  if (rest.startsWith('/')) rest = rest.slice(1);
  return (ROUTES as readonly string[]).includes(rest) ? (rest as Route) : 'overview';
}

export function goTo(hash: '#/overview' | '#/settings' | '#/connect' | '#/signin'): void {
  window.location.hash = hash;
}
