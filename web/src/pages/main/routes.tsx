import type { ReactNode } from 'react';
import { ChatPage } from '@/screens/chat/chat-page';
import { AudioCheckPage } from '@/screens/audio-check/audio-check';
import { addExactRoute, isKnownRoute, isSettingsPath } from '@/frame/router';
import { SettingsPage } from '@/screens/settings/settings-page';
import { FolderListPage } from '@/screens/folders/folder-list-page';
import { FolderPage } from '@/screens/folders/folder-page';
import { HomePage } from '@/screens/home/home-page';
import { KnowledgePage } from '@/screens/knowledge/knowledge-page';
import { MeetingPage } from '@/screens/meeting/meeting-page';
import { MemoryPage } from '@/screens/memory/memory-page';
import { RecordingPage } from '@/screens/recording/recording-page';

const addedPages = new Map<string, () => ReactNode>();

/** Adds a page, rendered by `page`, at the exact path `pathname` to this build of the main window (a test build adds its own). */
export function addPage(pathname: string, page: () => ReactNode): void {
  addedPages.set(pathname, page);
  addExactRoute(pathname);
}

/** The page the main window shows at `pathname`; screens not built yet show an empty page. */
export function RoutePage({ pathname }: { pathname: string }) {
  const added = addedPages.get(pathname);
  if (added) return added();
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
