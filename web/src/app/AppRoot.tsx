import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import { computeBudget } from '../budget/budget';
import { RequestMoreDialog } from '../home/RequestMoreDialog';
import { organisationName } from '../home/home';
import { cancelSignIn, signIn, signOut, type SignInDeps } from '../signin/signIn';
import { modalOpen } from '../ui/Dialog';
import { openWeb as openWebAt } from '../shell/plugins';
import type { ToolDetection } from '../shell/types';
import { HomePage } from '../home/HomePage';
import { SetupPage } from '../home/SetupPage';
import { MenuPreviewPage } from '../menubar/MenuPreviewPage';
import { withSwitched } from '../menubar/preview';
import { buildTraySummary, sendTraySummary } from '../menubar/traySummary';
import { shellUpdater } from '../settings/updateFlow';
import { UpdateBanner } from '../settings/UpdateBanner';
import { UpdaterContext } from '../settings/useUpdater';
import { SettingsPage } from '../settings/SettingsPage';
import { inShell } from '../shell/bridge';
import { callCommand, toCommandError } from '../shell/commands';
import { listenShell } from '../shell/events';
import { SignInScreen } from '../signin/SignInScreen';
import { SignOutDialog } from '../signin/SignOutDialog';
import { openLaunchDudo, watchPendingLinks } from '../tools/launchLinks';
import { ChromeFrame } from '../ui/ChromeFrame';
import { ProductLockup } from '../ui/ProductMark';
import { useToast } from '../ui/ToastHost';
import { createDebouncer } from './debounce';
import { LoadingScreen } from './LoadingScreen';
import { goTo, routeFromHash, type Route } from './routes';
import {
  initialSession,
  refreshActions,
  restoreAction,
  sessionReducer,
  signedOutAction,
  type Settled,
} from './session';
import { isSettingsShortcut } from './shortcut';
import { SignedInLayout } from './SignedInLayout';
import { useTraySummary } from './useTraySummary';
import { WebUrlContext } from './webUrl';

/** The web base URL until the native side names the real one: the local development service. */
export const DEV_WEB_URL = 'http://127.0.0.1:3100';

const REFRESH_INTERVAL_MS = 60_000;
// While the keyring is locked: how often to look whether it has been unlocked.
const KEYRING_POLL_MS = 3_000;
const ACCOUNT_CHANGED_DELAY_MS = 300;

async function settle<T>(call: Promise<T>): Promise<Settled<T>> {
  try {
    return { ok: true, value: await call };
  } catch (reason) {
    return { ok: false, code: toCommandError(reason).code };
  }
}

export function AppRoot() {
  const [session, dispatch] = useReducer(sessionReducer, initialSession);
  const [route, setRoute] = useState<Route>(() => routeFromHash(window.location.hash));
  const [webUrl, setWebUrl] = useState(DEV_WEB_URL);
  const [signOutOpen, setSignOutOpen] = useState(false);
  const [requestMoreOpen, setRequestMoreOpen] = useState(false);
  const { status, account, usage, detection, pendingTool, switchRequest } = session;
  const showToast = useToast();
  const [updater] = useState(() => shellUpdater((message) => showToast(message, 'error')));

  // The attempt counter mirrors the session's, so an attempt can tell at once whether it is current.
  const attempts = useRef(0);
  const signInDeps = useMemo<SignInDeps>(
    () => ({ dispatch, nextAttempt: () => ++attempts.current, currentAttempt: () => attempts.current }),
    [],
  );
  const setDetection = useCallback(
    (update: (current: ToolDetection | null) => ToolDetection | null) => dispatch({ type: 'detection-changed', update }),
    [],
  );
  const clearSwitchRequest = useCallback(() => dispatch({ type: 'switch-request', request: null }), []);
  const openWeb = useCallback((path: string) => void openWebAt(webUrl, path).catch(() => {}), [webUrl]);

  const refreshAccount = useCallback(async () => {
    const [accountRead, usageRead] = await Promise.all([
      settle(callCommand('api_get', { path: '/api/cli/me' })),
      settle(callCommand('api_get', { path: '/api/cli/usage?days=30' })),
    ]);
    for (const action of refreshActions(accountRead as Settled<never>, usageRead as Settled<never>)) dispatch(action);
  }, []);

  const refreshDetection = useCallback(async () => {
    try {
      const answer = await callCommand('detect_tools');
      dispatch({ type: 'detected', detection: { ...answer } });
    } catch {
      // The tools panel runs its own detection and shows its failures.
    }
  }, []);

  // Start: everything here lives as long as the page.
  useEffect(() => {
    const stops: (() => void)[] = [];
    if (inShell()) stops.push(updater.start());
    const onHashChange = () => setRoute(routeFromHash(window.location.hash));
    window.addEventListener('hashchange', onHashChange);
    stops.push(() => window.removeEventListener('hashchange', onHashChange));

    if (!inShell()) {
      dispatch({ type: 'outside-shell' });
      return () => stops.forEach((stop) => stop());
    }
    let live = true;
    callCommand('app_config').then(
      (config) => {
        if (live && typeof config?.webUrl === 'string') setWebUrl(config.webUrl);
      },
      () => {},
    );
    settle(callCommand('restore_session')).then((result) => {
      if (live) dispatch(restoreAction(result));
    });

    const accountChanged = createDebouncer(ACCOUNT_CHANGED_DELAY_MS, () => void refreshAccount());
    stops.push(
      listenShell('account-changed', accountChanged.trigger),
      accountChanged.cancel,
      listenShell('signed-out', (reason) => dispatch(signedOutAction(reason))),
      listenShell('desktop-apps-changed', () => void refreshDetection()),
      watchPendingLinks((id) => dispatch({ type: 'pending-tool', id })),
      listenShell('desktop-app-restart', (request) => {
        // Only a well-formed request reaches the tools panel.
        if (typeof request?.id !== 'string' || typeof request.on !== 'boolean') return;
        dispatch({ type: 'switch-request', request: { id: request.id, on: request.on } });
        goTo('#/overview');
      }),
      listenShell('check-updates', () => {
        goTo('#/settings');
        void updater.checkNow();
      }),
    );
    return () => {
      live = false;
      stops.forEach((stop) => stop());
    };
  }, [refreshAccount, refreshDetection, updater]);

  // While signed in: refresh now and every minute, and look for tools whenever the window is focused.
  const ready = status === 'ready';
  useEffect(() => {
    if (!ready) return;
    void refreshAccount();
    void refreshDetection();
    const timer = setInterval(() => void refreshAccount(), REFRESH_INTERVAL_MS);
    const stopFocus = listenShell('shell://focus', () => void refreshDetection());
    return () => {
      clearInterval(timer);
      stopFocus();
    };
  }, [ready, refreshAccount, refreshDetection]);

  // A keyring unlocked later (by the desktop or the user) says nothing of it to us: one cheap read
  // every few seconds finds out, and the whole refresh follows it at once.
  const keyringLocked = ready && session.keyringLocked;
  useEffect(() => {
    if (!keyringLocked) return;
    const timer = setInterval(() => {
      callCommand('api_get', { path: '/api/cli/me' }).then(
        () => void refreshAccount(),
        () => {},
      );
    }, KEYRING_POLL_MS);
    return () => clearInterval(timer);
  }, [keyringLocked, refreshAccount]);

  useTraySummary(status, { account, usage, detection }, buildTraySummary, sendTraySummary);

  useEffect(() => {
    if (!ready || pendingTool === null) return;
    dispatch({ type: 'pending-tool', id: null });
    void openLaunchDudo(pendingTool, {
      requestSwitch: (request) => dispatch({ type: 'switch-request', request }),
      showError: (message) => showToast(message, 'error'),
    });
  }, [ready, pendingTool, showToast]);

  // Dialogs of the signed-in layout close with it, so none reopens after the next sign-in.
  useEffect(() => {
    if (ready) return;
    setSignOutOpen(false);
    setRequestMoreOpen(false);
  }, [ready]);

  useEffect(() => {
    if (!ready || route === 'menubar' || route === 'connect') return;
    const onKeyDown = (e: KeyboardEvent) => {
      if (!isSettingsShortcut(e) || modalOpen()) return;
      e.preventDefault();
      goTo('#/settings');
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [ready, route]);

  return (
    <UpdaterContext.Provider value={updater}>
      <WebUrlContext.Provider value={webUrl}>{renderScreen()}</WebUrlContext.Provider>
    </UpdaterContext.Provider>
  );

  function renderScreen() {
  if (status === 'loading') return <LoadingScreen />;

  if (status === 'signed_out' || status === 'signing_in') {
    if (route === 'menubar' && status === 'signed_out') return <MenuPreviewPage signedOut onSignIn={() => goTo('#/signin')} />;
    return (
      <ChromeFrame>
        <SignInScreen
          status={status}
          message={session.message}
          pending={session.pending}
          onSignIn={() => void signIn(signInDeps)}
          onCancel={() => cancelSignIn(signInDeps)}
        />
      </ChromeFrame>
    );
  }

  // Taken from the clock at each drawing, so the month and the pace are always today's.
  const budget = usage ? computeBudget(usage, account) : null;
  if (route === 'menubar') {
    return (
      <MenuPreviewPage
        budget={budget}
        detection={detection}
        onToggle={(id, on) => setDetection((current) => withSwitched(current, id, on))}
      />
    );
  }
  if (route === 'connect') {
    return (
      <ChromeFrame header={<ProductLockup height={17} />}>
        <div className="scroll-area min-h-0 flex-1 px-6 pt-5 pb-8">
          <SetupPage detection={detection} setDetection={setDetection} />
        </div>
      </ChromeFrame>
    );
  }
  return (
    <>
      <SignedInLayout route={route} account={account} onSignOut={() => setSignOutOpen(true)}>
        {route === 'settings' ? (
          <SettingsPage />
        ) : (
          <>
            <UpdateBanner />
            <HomePage
              account={account}
              usage={usage}
              usageError={session.usageError}
              budget={budget}
              detection={detection}
              setDetection={setDetection}
              switchRequest={switchRequest}
              onSwitchRequestHandled={clearSwitchRequest}
              onRequestMore={() => setRequestMoreOpen(true)}
              openWeb={openWeb}
            />
          </>
        )}
      </SignedInLayout>
      <SignOutDialog
        open={signOutOpen}
        onClose={() => setSignOutOpen(false)}
        onSignOut={() => signOut({ dispatch, detection, showToast })}
      />
      {budget && (
        <RequestMoreDialog
          open={requestMoreOpen}
          budget={budget}
          organisation={organisationName(account)}
          onClose={() => setRequestMoreOpen(false)}
        />
      )}
    </>
  );
  }
}
