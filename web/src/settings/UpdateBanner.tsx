import { Banner } from '../ui/Banner';
import { Button } from '../ui/Button';
import { progressLabel } from './updateFlow';
import { useUpdateStatus, useUpdater } from './useUpdater';

/** Above the Home page while an update is available or installing. */
export function UpdateBanner() {
  const updater = useUpdater();
  const state = useUpdateStatus();
  if (state.status !== 'available' && state.status !== 'installing') return null;
  const action =
    state.status === 'installing' ? (
      <Button size="small" loading>
        {progressLabel(state)}
      </Button>
    ) : (
      <Button size="small" onClick={() => void updater?.install()}>
        Update
      </Button>
    );
  return (
    <Banner tone="neutral" action={action} className="mb-[22px] items-center">
      <strong>Update available.</strong> Corvanta Dudo {state.version} is ready to install.
    </Banner>
  );
}
