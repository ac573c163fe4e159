import { Dialog } from '../ui/Dialog';
import { Button } from '../ui/Button';
import { Placeholder } from '../app/Placeholder';

/** Placeholder for the sign-out confirmation, so the account menu's "Sign out" leads somewhere. */
export function SignOutDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="Sign out"
      buttons={
        <Button variant="outline" onClick={onClose}>
          Close
        </Button>
      }
    >
      <Placeholder screen="sign-out confirmation" />
    </Dialog>
  );
}
