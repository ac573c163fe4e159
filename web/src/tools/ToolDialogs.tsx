import { openExternal } from '../shell/plugins';
import type { DetectedDesktopApp } from '../shell/types';
import { Button } from '../ui/Button';
import { Dialog } from '../ui/Dialog';
import { OutsideIcon } from '../ui/icons';
import { catalogEntry, catalogName } from './catalog';
import { MarkTile } from './MarkTile';
import { automationAllowed } from './storedLists';

const PRIVACY_AUTOMATION = 'x-apple.systempreferences:com.apple.preference.security?Privacy_Automation';

function Tile({ app }: { app: DetectedDesktopApp }) {
  const entry = catalogEntry(app.id);
  return entry ? <MarkTile entry={entry} size={36} /> : null;
}

export function TurnOnDialog({
  app,
  onClose,
  onTurnOn,
}: {
  app: DetectedDesktopApp | null;
  onClose: () => void;
  onTurnOn: (app: DetectedDesktopApp) => void;
}) {
  return (
    <Dialog
      open={app !== null}
      onClose={onClose}
      icon={app && <Tile app={app} />}
      title={app ? `Turn on ${catalogName(app.id, app.name)}?` : ''}
      description={app && `Your own ${app.name} account stays as it is, and you can switch back anytime.`}
      buttons={
        app && (
          <>
            <Button variant="outline" onClick={onClose}>
              Not now
            </Button>
            <Button
              onClick={() => {
                onClose();
                onTurnOn(app);
              }}
            >
              Turn on
            </Button>
          </>
        )
      }
    />
  );
}

export interface RestartPrompt {
  app: DetectedDesktopApp;
  on: boolean;
  denied: boolean;
}

export function RestartDialog({
  prompt,
  onClose,
  onRestart,
}: {
  prompt: RestartPrompt | null;
  onClose: () => void;
  onRestart: (prompt: RestartPrompt) => void;
}) {
  if (!prompt) return <Dialog open={false} onClose={onClose} title="" />;
  const { app, on, denied } = prompt;
  const a = app.name;
  const restart = () => {
    onClose();
    onRestart(prompt);
  };
  if (denied) {
    return (
      <Dialog
        open
        width={440}
        onClose={onClose}
        icon={<Tile app={app} />}
        title={`Allow Corvanta Dudo to restart ${a}`}
        description={`macOS isn't letting Corvanta Dudo close ${a}. In System Settings, open Privacy & Security \u203a Automation \u203a Corvanta Dudo and turn on ${a}, then try again.`}
        buttons={
          <>
            <Button variant="outline" onClick={onClose}>
              Cancel
            </Button>
            <Button variant="outline" onClick={restart}>
              Try again
            </Button>
            <Button onClick={() => void openExternal(PRIVACY_AUTOMATION).catch(() => {})}>
              Open Privacy Settings
              <OutsideIcon size={14} />
            </Button>
          </>
        }
      >
        <p className="text-[12.5px] text-muted">{`Or quit ${a} yourself with ⌘Q, then flip the switch again.`}</p>
      </Dialog>
    );
  }
  return (
    <Dialog
      open
      onClose={onClose}
      icon={<Tile app={app} />}
      title={`Restart ${a} to turn ${on ? 'on' : 'off'} Corvanta Dudo?`}
      description={
        on
          ? `${a} will close and reopen on Corvanta Dudo, with its own chat list. Your usual chats stay in your ${a} account.`
          : `${a} will close and reopen on your ${a} account, with your usual chats.`
      }
      buttons={
        <>
          <Button variant="outline" onClick={onClose}>
            Cancel
          </Button>
          <Button onClick={restart}>{`Restart ${a}`}</Button>
        </>
      }
    >
      {!automationAllowed(app.id) && (
        <p className="text-[12.5px] text-muted">{`macOS will ask once if Corvanta Dudo may control ${a}. Choose Allow so it can close and reopen ${a} for you.`}</p>
      )}
    </Dialog>
  );
}
