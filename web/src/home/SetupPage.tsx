import { Placeholder } from '../app/Placeholder';

export function SetupPage() {
  return <Placeholder screen="setup page" />;
}
