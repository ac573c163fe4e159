import { Placeholder } from '../app/Placeholder';

export function SettingsPage() {
  return (
    <>
      <h1 className="t-h1 mb-6">Settings</h1>
      <Placeholder screen="settings page" />
    </>
  );
}
