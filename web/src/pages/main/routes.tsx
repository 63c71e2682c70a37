import type { ReactNode } from 'react';
import { addExactRoute, isKnownRoute, isSettingsPath } from '@/frame/router';
import { lazyScreen } from '@/frame/lazy-screen';
import { AudioCheckPage } from '@/screens/audio-check/audio-check';
import { ChatPage } from '@/screens/chat/chat-page';
import { HomePage } from '@/screens/home/home-page';
import { RecordingPage } from '@/screens/recording/recording-page';

// The home screen, which the window shows first, comes with the page, and so do the recording screen and the
// small ones whose code the frame holds anyway (audio check, chat); every other screen is a module of its own,
// fetched when first shown, so the window starts without parsing or holding it.
const SettingsPage = lazyScreen(() => import('@/screens/settings/settings-page').then((m) => m.SettingsPage));
const MeetingPage = lazyScreen(() => import('@/screens/meeting/meeting-page').then((m) => m.MeetingPage));
const FolderListPage = lazyScreen(() => import('@/screens/folders/folder-list-page').then((m) => m.FolderListPage));
const FolderPage = lazyScreen(() => import('@/screens/folders/folder-page').then((m) => m.FolderPage));
const KnowledgePage = lazyScreen(() => import('@/screens/knowledge/knowledge-page').then((m) => m.KnowledgePage));
const MemoryPage = lazyScreen(() => import('@/screens/memory/memory-page').then((m) => m.MemoryPage));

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
