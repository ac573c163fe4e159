import { Placeholder } from '../app/Placeholder';
import { Banner } from '../ui/Banner';
import type { SignInStatus } from '../app/session';

/** Placeholder for the sign-in screen; it already shows the frame's message. */
export function SignInScreen({ status, message }: { status: SignInStatus; message: string | null }) {
  return (
    <div data-shell-drag-region="" className="flex flex-1 flex-col items-center justify-center px-6 pb-20">
      <div className="w-full max-w-[440px]" data-status={status}>
        <Placeholder screen="sign-in screen" />
        {message && (
          <Banner tone="bad" className="mt-5 w-full">
            {message}
          </Banner>
        )}
      </div>
    </div>
  );
}
