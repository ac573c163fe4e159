import { useEffect, useState } from 'react';
import { updatePrefs, type UiPrefs } from '../app/prefs';
import { usePrefs } from '../app/usePrefs';
import { useOpenWeb } from '../app/webUrl';
import { inShell } from '../shell/bridge';
import { callCommand } from '../shell/commands';
import { callPlugin } from '../shell/plugins';
import { Button } from '../ui/Button';
import { CheckIcon, OutsideIcon } from '../ui/icons';
import { Panel } from '../ui/Panel';
import { SegmentedChoice } from '../ui/SegmentedChoice';
import { SettingsRow } from '../ui/SettingsRow';
import { Switch } from '../ui/Switch';
import { progressLabel } from './updateFlow';
import { useUpdateStatus, useUpdater } from './useUpdater';

type Appearance = UiPrefs['appearance'];

const APPEARANCES: { value: Appearance; label: string }[] = [
  { value: 'system', label: 'Auto' },
  { value: 'light', label: 'Light' },
  { value: 'dark', label: 'Dark' },
];

export function SettingsPage() {
  const openWeb = useOpenWeb();
  const { appearance } = usePrefs();
  const [version, setVersion] = useState('0.1.0');
  const [openAtLogin, setOpenAtLogin] = useState(true);
  const [menuBar, setMenuBar] = useState(true);

  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    callPlugin<string>('plugin:app|version').then(
      (v) => {
        if (live && typeof v === 'string') setVersion(v);
      },
      () => {},
    );
    Promise.all([callPlugin<boolean>('plugin:autostart|is_enabled'), callCommand('menu_bar_visible')]).then(
      ([login, bar]) => {
        if (!live) return;
        setOpenAtLogin(login === true);
        setMenuBar(bar === true);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const changeOpenAtLogin = (value: boolean) => {
    setOpenAtLogin(value);
    if (!inShell()) return;
    callPlugin(value ? 'plugin:autostart|enable' : 'plugin:autostart|disable').catch(() => setOpenAtLogin(!value));
  };

  const changeMenuBar = (value: boolean) => {
    setMenuBar(value);
    if (!inShell()) return;
    callCommand('set_menu_bar_visible', { visible: value }).catch(() => setMenuBar(!value));
  };

  return (
    <>
      <h1 className="t-h1">Settings</h1>
      <div className="mt-5 flex flex-col gap-6">
        <Panel index={1}>
          <SettingsRow label="Web dashboard" detail="Your usage and requests in the browser">
            <Button variant="outline" size="small" onClick={() => void openWeb('/dashboard').catch(() => {})}>
              Open
              <OutsideIcon size={13} />
            </Button>
          </SettingsRow>
        </Panel>
        <Panel title="This computer" index={2}>
          <SettingsRow label="Open at login" detail="Starts in the menu bar when you log in">
            <Switch label="Open at login" checked={openAtLogin} onChange={changeOpenAtLogin} />
          </SettingsRow>
          <SettingsRow
            label="Show in the menu bar"
            detail={menuBar ? undefined : 'Open Corvanta Dudo from your applications menu instead'}
          >
            <Switch label="Show in the menu bar" checked={menuBar} onChange={changeMenuBar} />
          </SettingsRow>
          <SettingsRow label="Appearance">
            <SegmentedChoice
              label="Appearance"
              options={APPEARANCES}
              value={appearance}
              onChange={(choice) => updatePrefs({ appearance: choice })}
            />
          </SettingsRow>
          <VersionRow version={version} />
        </Panel>
      </div>
    </>
  );
}

function VersionRow({ version }: { version: string }) {
  const updater = useUpdater();
  const state = useUpdateStatus();
  return (
    <SettingsRow label={`Version ${version}`} detail={state.status === 'failed' ? state.message : undefined}>
      {state.status === 'current' && (
        <span className="flex items-center gap-1 text-[12px] text-muted animate-[fade_0.3s_var(--ease-out)]">
          <CheckIcon size={13} />
          Up to date
        </span>
      )}
      {state.status === 'available' && (
        <Button size="small" onClick={() => void updater?.install()}>
          Update to {state.version}
        </Button>
      )}
      {state.status === 'installing' && (
        <Button size="small" loading>
          {progressLabel(state)}
        </Button>
      )}
      {(state.status === 'idle' || state.status === 'checking' || state.status === 'failed') && (
        <Button
          variant="outline"
          size="small"
          loading={state.status === 'checking'}
          onClick={() => void updater?.checkNow()}
        >
          {state.status === 'checking' ? 'Checking' : 'Check for updates'}
        </Button>
      )}
    </SettingsRow>
  );
}
