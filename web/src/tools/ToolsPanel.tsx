import { useCallback, useEffect, useRef, useState } from 'react';
import { callCommand, errorText, toCommandError } from '../shell/commands';
import { openExternal } from '../shell/plugins';
import type { DetectedDesktopApp, DetectedTool, SwitchRequest, ToolDetection } from '../shell/types';
import { Banner } from '../ui/Banner';
import { Button } from '../ui/Button';
import { OutsideIcon } from '../ui/icons';
import { Skeleton } from '../ui/Skeleton';
import { Switch } from '../ui/Switch';
import { useToast } from '../ui/ToastHost';
import { catalogName, terminalToolsLine, type CatalogEntry } from './catalog';
import {
  agentSwitchFailure,
  appSwitchFailure,
  decideSwitchRequest,
  panelRows,
  rowStatus,
  switchLabel,
  withApp,
  withTool,
  type SwitchError,
} from './detection';
import { MarkTile } from './MarkTile';
import { rememberAutomationAllowed } from './storedLists';
import { setAgent, setDesktopApp } from './switching';
import { RestartDialog, TurnOnDialog, type RestartPrompt } from './ToolDialogs';

type SetDetection = (update: (current: ToolDetection | null) => ToolDetection | null) => void;

export function ToolsPanel({
  detection,
  setDetection,
  setup = false,
  pausedUntil = null,
  switchRequest = null,
  onSwitchRequestHandled,
  onSetUpTerminal,
}: {
  detection: ToolDetection | null;
  setDetection: SetDetection;
  setup?: boolean;
  pausedUntil?: string | null;
  switchRequest?: SwitchRequest | null;
  onSwitchRequestHandled?: () => void;
  onSetUpTerminal?: () => void;
}) {
  const showToast = useToast();
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const [detectionError, setDetectionError] = useState<string | null>(null);
  const [switchError, setSwitchError] = useState<SwitchError | null>(null);
  const [restartPrompt, setRestartPrompt] = useState<RestartPrompt | null>(null);
  const [turnOnPrompt, setTurnOnPrompt] = useState<DetectedDesktopApp | null>(null);
  // Detection runs once per mount, whatever the caller's setter looks like from one drawing to the next.
  const setDetectionRef = useRef(setDetection);
  setDetectionRef.current = setDetection;
  const update = useCallback<SetDetection>((change) => setDetectionRef.current(change), []);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const markBusy = (id: string, on: boolean | null) =>
    setBusy((current) => {
      const next = { ...current };
      if (on === null) delete next[id];
      else next[id] = on;
      return next;
    });

  const recheckTools = useCallback(async (): Promise<ToolDetection | null> => {
    try {
      const answer = await callCommand('detect_tools');
      const copy = { ...answer };
      update(() => copy);
      if (live.current) setDetectionError(null);
      return copy;
    } catch (failure) {
      if (live.current) setDetectionError(errorText(failure));
      return null;
    }
  }, [update]);

  useEffect(() => {
    void recheckTools();
  }, [recheckTools]);

  const switchDesktopApp = useCallback(
    async (app: DetectedDesktopApp, on: boolean, restart = false) => {
      setSwitchError(null);
      if (app.running && !restart) {
        setRestartPrompt({ app, on, denied: false });
        return;
      }
      markBusy(app.id, on);
      try {
        const status = await setDesktopApp(app.id, on, restart);
        update((current) => (current ? withApp(current, status) : current));
        if (restart && app.running) rememberAutomationAllowed(app.id);
      } catch (failure) {
        const outcome = appSwitchFailure(toCommandError(failure).code, on, app);
        if (outcome.kind === 'restart') {
          // Only "still running" tells anything new about the app; a refusal does not.
          setRestartPrompt({ app: outcome.denied ? app : { ...app, running: true }, on, denied: outcome.denied });
        } else {
          if (outcome.recheck) await recheckTools();
          setSwitchError(outcome.error);
        }
      } finally {
        markBusy(app.id, null);
      }
    },
    [update, recheckTools],
  );

  const switchAgent = async (tool: DetectedTool, on: boolean) => {
    setSwitchError(null);
    markBusy(tool.id, on);
    try {
      const status = await setAgent(tool.id, on);
      update((current) => (current ? withTool(current, status) : current));
    } catch (failure) {
      setSwitchError(agentSwitchFailure(toCommandError(failure).code, on, tool.id));
    } finally {
      markBusy(tool.id, null);
    }
  };

  // A request from the status menu or a launch link, handled once as soon as a detection exists.
  useEffect(() => {
    if (!switchRequest || !detection) return;
    onSwitchRequestHandled?.();
    const decision = decideSwitchRequest(switchRequest, detection);
    switch (decision.kind) {
      case 'toast':
        showToast(decision.text);
        break;
      case 'restart':
        setRestartPrompt({ app: decision.app, on: decision.on, denied: false });
        break;
      case 'turn-on':
        setTurnOnPrompt(decision.app);
        break;
      case 'switch-off':
        void switchDesktopApp(decision.app, false);
        break;
      case 'error':
        setSwitchError(decision.error);
        break;
    }
  }, [switchRequest, detection, onSwitchRequestHandled, showToast, switchDesktopApp]);

  return (
    <div>
      {switchError && (
        <Banner
          tone="bad"
          className="mb-3"
          action={
            <button type="button" className="mlink" onClick={() => setSwitchError(null)}>
              Dismiss
            </button>
          }
        >
          <span className="font-medium">{switchError.title}.</span> {switchError.body}
        </Banner>
      )}
      {detectionError && (
        <Banner
          className="mb-3"
          action={
            <button type="button" className="mlink" onClick={() => void recheckTools()}>
              Try again
            </button>
          }
        >
          {`Couldn't check this computer for tools (${detectionError}).`}
        </Banner>
      )}
      {detection ? (
        <div className="panel group overflow-hidden">
          {panelRows(detection, setup).map((row) => {
            if (row.kind === 'missing') return <MissingRow key={row.entry.id} entry={row.entry} />;
            const detected = row.kind === 'agent' ? row.tool : row.app;
            const isBusy = detected.id in busy;
            const shownOn = isBusy ? busy[detected.id] : detected.enabled;
            return (
              <ToolRow
                key={row.entry.id}
                entry={row.entry}
                status={rowStatus({
                  enabled: detected.enabled,
                  modified: row.kind === 'agent' ? row.tool.modified : false,
                  busy: isBusy,
                  pausedUntil,
                })}
                on={shownOn}
                busy={isBusy}
                onChange={(on) => (row.kind === 'agent' ? void switchAgent(row.tool, on) : void switchDesktopApp(row.app, on))}
              />
            );
          })}
        </div>
      ) : (
        <div role="status" className="panel group overflow-hidden" aria-busy="true" aria-label="Looking for tools on this computer">
          {[0, 1, 2, 3].map((i) => (
            <div key={i} className="flex items-center gap-3 px-[14px] py-[10px]">
              <Skeleton width={32} height={32} className="flex-none" />
              <div className="min-w-0 flex-1">
                <Skeleton width={120} height={11} />
                <Skeleton width={180} height={9} className="mt-[6px]" />
              </div>
              <Skeleton width={34} height={20} className="flex-none" />
            </div>
          ))}
        </div>
      )}
      {!setup && (
        <p className="mt-3 text-[12.5px] text-muted">
          {terminalToolsLine()}
          {onSetUpTerminal && (
            <>
              {' '}
              <button type="button" className="mlink" onClick={onSetUpTerminal}>
                Set up
                <OutsideIcon size={13} />
              </button>
            </>
          )}
        </p>
      )}
      <TurnOnDialog app={turnOnPrompt} onClose={() => setTurnOnPrompt(null)} onTurnOn={(app) => void switchDesktopApp(app, true)} />
      <RestartDialog
        prompt={restartPrompt}
        onClose={() => setRestartPrompt(null)}
        onRestart={(prompt) => void switchDesktopApp(prompt.app, prompt.on, true)}
      />
    </div>
  );
}

function ToolRow({
  entry,
  status,
  on,
  busy,
  onChange,
}: {
  entry: CatalogEntry;
  status: string | null;
  on: boolean;
  busy: boolean;
  onChange: (on: boolean) => void;
}) {
  return (
    <div className="flex items-center gap-3 px-[14px] py-[10px]" data-tool={entry.id}>
      <MarkTile entry={entry} size={32} />
      <div className="min-w-0 flex-1">
        <div className="text-[13px] font-medium">{entry.name}</div>
        {status && <div className="mt-[1px] truncate text-[12px] text-muted">{status}</div>}
      </div>
      <Switch checked={on} busy={busy} onChange={onChange} label={switchLabel(entry.name, on)} />
    </div>
  );
}

function MissingRow({ entry }: { entry: CatalogEntry }) {
  return (
    <div className="flex items-center gap-3 px-[14px] py-[10px]" data-tool={entry.id}>
      <MarkTile entry={entry} size={32} />
      <div className="min-w-0 flex-1">
        <div className="text-[13px] font-medium">{catalogName(entry.id)}</div>
        <div className="mt-[1px] text-[12px] text-muted">Not on this computer</div>
      </div>
      <Button variant="outline" size="small" title={entry.installUrl} onClick={() => void openExternal(entry.installUrl).catch(() => {})}>
        Get
        <OutsideIcon size={12} />
      </Button>
    </div>
  );
}
