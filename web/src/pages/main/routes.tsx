import { lazy, Suspense, type ReactNode } from 'react';
import { ChatPage } from '@/screens/chat/chat-page';
import { AudioCheckPage } from '@/screens/audio-check/audio-check';
import { addExactRoute, isKnownRoute, isSettingsPath } from '@/frame/router';
import { HomePage } from '@/screens/home/home-page';
import { RecordingPage } from '@/screens/recording/recording-page';

// The first screens (home, recording) come with the page; the others are modules of their own, fetched from
// the packed build when first shown, so that the window starts without parsing and holding them.
const SettingsPage = lazy(() => import('@/screens/settings/settings-page').then((m) => ({ default: m.SettingsPage })));
const MeetingPage = lazy(() => import('@/screens/meeting/meeting-page').then((m) => ({ default: m.MeetingPage })));
const FolderListPage = lazy(() =>
  import('@/screens/folders/folder-list-page').then((m) => ({ default: m.FolderListPage })));
const FolderPage = lazy(() => import('@/screens/folders/folder-page').then((m) => ({ default: m.FolderPage })));
const KnowledgePage = lazy(() =>
  import('@/screens/knowledge/knowledge-page').then((m) => ({ default: m.KnowledgePage })));
const MemoryPage = lazy(() => import('@/screens/memory/memory-page').then((m) => ({ default: m.MemoryPage })));

const addedPages = new Map<string, () => ReactNode>();

/** Adds a page, rendered by `page`, at the exact path `pathname` to this build of the main window (a test build adds its own). */
export function addPage(pathname: string, page: () => ReactNode): void {
  addedPages.set(pathname, page);
  addExactRoute(pathname);
}

/** The page the main window shows at `pathname`; an empty page while its module loads. */
export function RoutePage({ pathname }: { pathname: string }) {
  return (
    <Suspense fallback={<div className="min-h-64" data-testid="page-loading" />}>
      <RouteContent pathname={pathname} />
    </Suspense>
  );
}

/** The screen at `pathname`; screens not built yet show an empty page. */
function RouteContent({ pathname }: { pathname: string }) {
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
