import type { CSSProperties } from 'react';
import { goTo } from '../app/routes';
import { updatePrefs } from '../app/prefs';
import type { ToolDetection } from '../shell/types';
import { setupSummary } from '../tools/detection';
import { ToolsPanel } from '../tools/ToolsPanel';
import { Button } from '../ui/Button';

type SetDetection = (update: (current: ToolDetection | null) => ToolDetection | null) => void;

export function SetupPage({ detection, setDetection }: { detection: ToolDetection | null; setDetection: SetDetection }) {
  const { count, anyOn } = setupSummary(detection);
  const none = count === 0;
  const finish = () => {
    updatePrefs({ setupDone: true });
    goTo('#/overview');
  };
  return (
    <div className="mx-auto flex w-full max-w-[520px] flex-col">
      <div className="rise" style={{ '--i': 0 } as CSSProperties}>
        <h1 className="t-h1">{none ? 'No AI tools on this computer yet' : 'We found these tools on this computer'}</h1>
        <p className="mt-1 text-muted">
          {none ? 'Get Claude or ChatGPT, then turn it on here.' : 'Turn on the ones you want to use with Corvanta Dudo.'}
        </p>
      </div>
      <div className="rise mt-5" style={{ '--i': 1 } as CSSProperties}>
        <ToolsPanel detection={detection} setDetection={setDetection} setup />
      </div>
      <div className="rise mt-5 flex items-center justify-between gap-4" style={{ '--i': 2 } as CSSProperties}>
        <span className="text-[12.5px] text-muted">You can change these later on Home.</span>
        <Button variant={anyOn ? 'primary' : 'outline'} onClick={finish}>
          {anyOn ? 'Done' : 'Skip for now'}
        </Button>
      </div>
    </div>
  );
}
