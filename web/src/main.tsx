import { createRoot } from 'react-dom/client';
import './styles/index.css';
import { AppRoot } from './app/AppRoot';
import { AppearanceApplier } from './app/AppearanceApplier';
import { applyAppearance } from './app/appearance';
import { getPrefs } from './app/prefs';
import { ToastHost } from './ui/ToastHost';

// Before anything is drawn, so the first frame already has the right theme.
applyAppearance(getPrefs().appearance);

createRoot(document.getElementById('root')!).render(
  <>
    <AppearanceApplier />
    <ToastHost>
      <AppRoot />
    </ToastHost>
  </>,
);
