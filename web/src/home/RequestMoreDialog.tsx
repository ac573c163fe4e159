import { useEffect, useRef, useState } from 'react';
import { updatePrefs } from '../app/prefs';
import { formatUsd, type MonthlyBudget } from '../budget/budget';
import { inShell } from '../shell/bridge';
import { Button } from '../ui/Button';
import { Dialog } from '../ui/Dialog';
import { SegmentedChoice } from '../ui/SegmentedChoice';
import { useToast } from '../ui/ToastHost';
import { amountInput, requestAmount, requestDescription } from './home';

const SEND_DELAY_MS = 650;

type AmountOption = '25' | '50' | '100' | 'custom';
const OPTIONS: { value: AmountOption; label: string }[] = [
  { value: '25', label: `+${formatUsd(25)}` },
  { value: '50', label: `+${formatUsd(50)}` },
  { value: '100', label: `+${formatUsd(100)}` },
  { value: 'custom', label: 'Other' },
];

export function PreviewBadge() {
  if (!inShell()) return null;
  return (
    <span className="tag is-outline" title="A design preview. Nothing here is sent to Corvanta Dudo yet.">
      Preview
    </span>
  );
}

/** A local preview: the request is stored in the preferences and nothing leaves the page. */
export function RequestMoreDialog({
  open,
  budget,
  organisation,
  onClose,
}: {
  open: boolean;
  budget: MonthlyBudget;
  organisation: string;
  onClose: () => void;
}) {
  const showToast = useToast();
  const [option, setOption] = useState<AmountOption>('50');
  const [typed, setTyped] = useState('');
  const [reason, setReason] = useState('');
  const [sending, setSending] = useState(false);
  const custom = useRef<HTMLInputElement>(null);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const amount = requestAmount(option, typed);

  const send = () => {
    if (amount === null || sending) return;
    setSending(true);
    timer.current = window.setTimeout(() => {
      updatePrefs({ request: { amountUsd: amount, reason: reason.trim(), createdAt: new Date().toISOString(), status: 'pending' } });
      showToast(`Request sent. ${organisation} admins will see it.`, 'success');
      setSending(false);
      setReason('');
      onClose();
    }, SEND_DELAY_MS);
  };

  return (
    <Dialog
      open={open}
      onClose={onClose}
      busy={sending}
      width={400}
      title="Request more"
      badge={<PreviewBadge />}
      description={requestDescription(budget)}
      buttons={
        <>
          <Button variant="outline" onClick={onClose} disabled={sending}>
            Cancel
          </Button>
          <Button onClick={send} disabled={amount === null} loading={sending}>
            Send request
          </Button>
        </>
      }
    >
      <div className="mb-2 text-[12px] font-medium">How much more this month?</div>
      <SegmentedChoice
        label="Amount"
        stretch
        options={OPTIONS}
        value={option}
        onChange={(value, byKeyboard) => {
          setOption(value);
          // A click on "Other" goes on to the amount; arrowing through the options stays on them.
          if (value === 'custom' && !byKeyboard) requestAnimationFrame(() => custom.current?.focus());
        }}
      />
      {option === 'custom' && (
        <div className="mt-3 flex animate-[mac-expand_0.22s_var(--ease-out)] items-center gap-2">
          <div className="relative w-[120px]">
            <span className="pointer-events-none absolute top-1/2 left-[10px] -translate-y-1/2 text-muted">$</span>
            <input
              ref={custom}
              className="mfield pl-[22px] tabular-nums"
              inputMode="decimal"
              placeholder="75"
              aria-label="Amount in dollars"
              value={typed}
              onChange={(e) => setTyped(amountInput(e.target.value))}
            />
          </div>
          <span className="text-[13px] text-muted">more this month</span>
        </div>
      )}
      <label className="mt-4 block">
        <span className="mb-2 block text-[12px] font-medium">What's it for? (optional)</span>
        <textarea
          className="mfield"
          rows={2}
          placeholder="Finishing the Q4 customer report in ChatGPT this week"
          value={reason}
          onChange={(e) => setReason(e.target.value)}
        />
      </label>
    </Dialog>
  );
}
