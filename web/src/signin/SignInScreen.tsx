import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import type { SignInStatus } from '../app/session';
import { openExternal } from '../shell/plugins';
import type { PendingSignIn } from '../shell/types';
import { Banner } from '../ui/Banner';
import { Button } from '../ui/Button';
import { ProductMark } from '../ui/ProductMark';
import { Spinner } from '../ui/Spinner';
import { copyText } from './signIn';

const COPIED_MS = 1600;

function Rise({ i, className = '', children }: { i: number; className?: string; children: ReactNode }) {
  return (
    <div className={`rise ${className}`} style={{ '--i': i } as CSSProperties}>
      {children}
    </div>
  );
}

export function SignInScreen({
  status,
  message,
  pending,
  onSignIn,
  onCancel,
}: {
  status: SignInStatus;
  message: string | null;
  pending: PendingSignIn | null;
  onSignIn: () => void;
  onCancel: () => void;
}) {
  const waiting = status === 'signing_in';
  return (
    <div data-shell-drag-region="" className="flex flex-1 flex-col items-center justify-center px-6 pb-20">
      <div className="flex w-full max-w-[440px] flex-col items-center text-center" data-status={status}>
        {/* A new key per view, so each view's blocks rise again when it shows. */}
        {waiting ? <WaitingView key="waiting" pending={pending} onCancel={onCancel} /> : <StartView key="start" onSignIn={onSignIn} />}
        {message && (
          <Rise i={0} className="mt-5 w-full text-left">
            <Banner tone="bad" className="w-full">
              {message}
            </Banner>
          </Rise>
        )}
      </div>
    </div>
  );
}

function StartView({ onSignIn }: { onSignIn: () => void }) {
  return (
    <>
      <Rise i={0}>
        <ProductMark size={48} />
      </Rise>
      <Rise i={1} className="mt-5">
        <h1 className="t-h1">Sign in to Corvanta Dudo</h1>
      </Rise>
      <Rise i={2} className="mt-2">
        <p className="text-muted">Use Claude, ChatGPT and your coding tools at work.</p>
      </Rise>
      <Rise i={3} className="mt-6">
        <Button className="min-w-[200px]" onClick={onSignIn}>
          Continue in your browser
        </Button>
      </Rise>
    </>
  );
}

function WaitingView({ pending, onCancel }: { pending: PendingSignIn | null; onCancel: () => void }) {
  const [copied, setCopied] = useState(false);
  const timers = useRef<number[]>([]);
  useEffect(() => () => timers.current.forEach((t) => clearTimeout(t)), []);

  const copy = async () => {
    if (!pending) return;
    try {
      await copyText(pending.verificationUrl);
    } catch {
      setCopied(false);
      return;
    }
    setCopied(true);
    timers.current.push(window.setTimeout(() => setCopied(false), COPIED_MS));
  };

  return (
    <>
      <Rise i={0}>
        <ProductMark size={48} />
      </Rise>
      <Rise i={1} className="mt-5">
        <h1 className="t-h1">Finish in your browser</h1>
      </Rise>
      <Rise i={2} className="mt-2">
        <p className="text-muted">
          {pending ? 'Approve this computer when the page shows this code.' : 'Opening a sign-in page in your browser.'}
        </p>
      </Rise>
      <Rise i={3} className="mt-5">
        {pending ? (
          <div
            role="group"
            aria-label={`Code ${pending.userCode}`}
            className="selectable animate-[pop_0.26s_var(--ease-out)] rounded-[10px] bg-fill px-6 py-3 font-[family-name:var(--font-code)] text-[22px] font-medium tracking-[0.12em]"
          >
            {pending.userCode}
          </div>
        ) : (
          <div className="flex h-[56px] items-center">
            <Spinner size={20} label="Opening your browser" />
          </div>
        )}
      </Rise>
      {pending && (
        <Rise i={4} className="mt-4 flex items-center gap-2 text-[12.5px] text-muted">
          <Spinner size={12} />
          Waiting for approval
        </Rise>
      )}
      <Rise i={5} className="mt-5 flex items-center gap-1">
        {pending && (
          <>
            <Button variant="ghost" size="small" onClick={() => void openExternal(pending.verificationUrl).catch(() => {})}>
              Open the page again
            </Button>
            <Button variant="ghost" size="small" className="min-w-[72px]" onClick={() => void copy()}>
              {copied ? 'Copied' : 'Copy link'}
            </Button>
          </>
        )}
        <Button variant="ghost" size="small" onClick={onCancel}>
          Cancel
        </Button>
      </Rise>
    </>
  );
}
