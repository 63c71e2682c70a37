import { AudioCheckPage } from '../../frame/audio/audio-check';
import { isSettingsPath } from '../../frame/router';
import { SettingsPage } from '../../settings/settings-page';
import { FoundationPreview } from './preview';

/** The page the main window shows at `pathname`; screens not built yet show an empty page. */
export function RoutePage({ pathname }: { pathname: string }) {
  if (pathname === '/meetings' || pathname === '/') return <FoundationPreview />;
  if (pathname === '/audio-check') return <AudioCheckPage />;
  if (isSettingsPath(pathname)) return <SettingsPage />;
  return <div className="min-h-64" data-testid="page" data-path={pathname} />;
}
