// A test page that puts the shared controls on one screen, so the browser tests can drive the ones
// no screen of the frame shows by itself yet (toasts) and photograph all of them in both themes.
import { useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import './harness.css';
import { applyAppearance } from '../../../src/app/appearance';
import { Banner } from '../../../src/ui/Banner';
import { Button } from '../../../src/ui/Button';
import { Dialog } from '../../../src/ui/Dialog';
import { DropdownMenu } from '../../../src/ui/DropdownMenu';
import { GearIcon, SignOutIcon } from '../../../src/ui/icons';
import { MenuItem } from '../../../src/ui/MenuItem';
import { Panel } from '../../../src/ui/Panel';
import { SegmentedChoice } from '../../../src/ui/SegmentedChoice';
import { SettingsRow } from '../../../src/ui/SettingsRow';
import { Skeleton } from '../../../src/ui/Skeleton';
import { Switch } from '../../../src/ui/Switch';
import { ToastHost, useToast } from '../../../src/ui/ToastHost';

applyAppearance('system');

function Gallery() {
  const showToast = useToast();
  const [on, setOn] = useState(true);
  const [appearance, setAppearance] = useState<'system' | 'light' | 'dark'>('system');
  const [menuOpen, setMenuOpen] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  let n = 0;
  return (
    <div className="scroll-area h-full bg-window p-8">
      <div className="mx-auto flex max-w-[660px] flex-col gap-6">
        <h1 className="t-h1">Controls</h1>
        <div className="flex flex-wrap gap-2">
          <Button onClick={() => showToast(`Toast ${++n}`)}>Default toast</Button>
          <Button variant="outline" onClick={() => showToast('Saved.', 'success')}>
            Success toast
          </Button>
          <Button variant="ghost" onClick={() => showToast("Couldn't open Codex (unknown_tool)", 'error')}>
            Error toast
          </Button>
          <Button variant="danger">Danger</Button>
          <Button variant="danger-soft" size="small">
            Danger soft
          </Button>
          <Button size="large" loading>
            Loading
          </Button>
          <Button icon variant="outline" aria-label="Settings">
            <GearIcon />
          </Button>
          <Button ref={trigger} variant="outline" onClick={() => setMenuOpen(true)}>
            Menu
          </Button>
          <Button variant="outline" onClick={() => setDialogOpen(true)}>
            Dialog
          </Button>
        </div>
        <Panel title="Panel title" note="A note under the title" index={0}>
          <SettingsRow label="A switch" detail="Detail line">
            <Switch checked={on} onChange={setOn} label="A switch" />
            <Switch checked={false} onChange={() => {}} label="Busy switch" busy />
          </SettingsRow>
          <SettingsRow label="Appearance">
            <SegmentedChoice
              label="Appearance"
              value={appearance}
              onChange={setAppearance}
              options={[
                { value: 'system', label: 'System' },
                { value: 'light', label: 'Light' },
                { value: 'dark', label: 'Dark' },
              ]}
            />
          </SettingsRow>
          <SettingsRow label="Loading">
            <Skeleton width={120} height={12} />
          </SettingsRow>
        </Panel>
        <Banner>Neutral banner</Banner>
        <Banner tone="warn">Warning banner</Banner>
        <Banner tone="bad">Error banner</Banner>
        <span className="tag is-outline">Preview</span>
      </div>
      <DropdownMenu open={menuOpen} onClose={() => setMenuOpen(false)} triggerRef={trigger}>
        <MenuItem hint="Ctrl+,">With a hint</MenuItem>
        <MenuItem checked>Checked</MenuItem>
        <MenuItem icon={<SignOutIcon />} tone="danger">
          Danger
        </MenuItem>
      </DropdownMenu>
      <Dialog
        open={dialogOpen}
        onClose={() => setDialogOpen(false)}
        title="A dialog"
        description="With a description under the title."
        buttons={
          <Button variant="outline" onClick={() => setDialogOpen(false)}>
            Cancel
          </Button>
        }
      />
    </div>
  );
}

createRoot(document.getElementById('root')!).render(
  <ToastHost>
    <Gallery />
  </ToastHost>,
);
