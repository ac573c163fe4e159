import { Placeholder } from '../app/Placeholder';

export function MenuPreviewPage({ signedOut }: { signedOut: boolean }) {
  return (
    <div className="flex h-full items-center justify-center bg-backdrop p-6">
      <Placeholder screen={signedOut ? 'menu-bar preview (signed out)' : 'menu-bar preview'}>
        <a className="mlink mt-3" href="#/overview">
          Back to the app
        </a>
      </Placeholder>
    </div>
  );
}
