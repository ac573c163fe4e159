import { Placeholder } from '../app/Placeholder';

export function HomePage() {
  return <Placeholder screen="Home page" />;
}
