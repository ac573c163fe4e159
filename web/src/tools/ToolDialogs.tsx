import type { DetectedDesktopApp } from '../shell/types';
import { Button } from '../ui/Button';
import { Dialog } from '../ui/Dialog';
import { catalogEntry, catalogName } from './catalog';
import { MarkTile } from './MarkTile';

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
        description={`This computer isn't letting Corvanta Dudo close ${a}.`}
        buttons={
          <>
            <Button variant="outline" onClick={onClose}>
              Cancel
            </Button>
            <Button onClick={restart}>Try again</Button>
          </>
        }
      >
        <p className="text-[12.5px] text-muted">{`Or quit ${a} yourself with Ctrl+Q, then flip the switch again.`}</p>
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
    />
  );
}
