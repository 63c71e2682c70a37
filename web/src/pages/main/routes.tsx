import { ChatPage } from '../../chat/chat-page';
import { AudioCheckPage } from '../../frame/audio/audio-check';
import { isKnownRoute, isSettingsPath } from '../../frame/router';
import { SettingsPage } from '../../settings/settings-page';
import { FolderListPage } from './folders/folder-list-page';
import { FolderPage } from './folders/folder-page';
import { HomePage } from './home/home-page';
import { KnowledgePage } from './knowledge/knowledge-page';
import { MeetingPage } from './meeting/meeting-page';
import { MemoryPage } from './memory/memory-page';
import { RecordingPage } from './recording/recording-page';
import { FoundationPreview } from './preview';

/** The page the main window shows at `pathname`; screens not built yet show an empty page. */
export function RoutePage({ pathname }: { pathname: string }) {
  if (pathname === '/preview') return <FoundationPreview />;
  if (pathname === '/audio-check') return <AudioCheckPage />;
  if (pathname === '/recording') return <RecordingPage />;
  if (pathname === '/chat') return <ChatPage />;
  if (isSettingsPath(pathname)) return <SettingsPage />;
  if (pathname.startsWith('/meetings/')) return <MeetingPage />;
  if (pathname === '/folders') return <FolderListPage />;
  if (pathname === '/knowledge') return <KnowledgePage />;
  if (pathname === '/memory') return <MemoryPage />;
  if (pathname.startsWith('/folders/')) return <FolderPage />;
  if (pathname === '/meetings' || pathname === '/' || !isKnownRoute(pathname)) return <HomePage />;
  return <div className="min-h-64" data-testid="page" data-path={pathname} />;
}
