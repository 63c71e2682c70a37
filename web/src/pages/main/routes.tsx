import { AudioCheckPage } from '../../frame/audio/audio-check';
import { FoundationPreview } from './preview';

/** The page the main window shows at `pathname`; screens not built yet show an empty page. */
export function RoutePage({ pathname }: { pathname: string }) {
  if (pathname === '/meetings' || pathname === '/') return <FoundationPreview />;
  if (pathname === '/audio-check') return <AudioCheckPage />;
  return <div className="min-h-64" data-testid="page" data-path={pathname} />;
}
