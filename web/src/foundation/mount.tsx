import '@/styles/index.css';
import { StrictMode, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { installBridge } from '@/bridge/bridge';
import type { WindowLabel } from '@/bridge/protocol';
import { installErrorReporter, report } from './report';

/** Marks the document "data-hidden" while the page is hidden, so that endless animations pause (index.css). */
function markHidden(): void {
  const mark = () => document.documentElement.toggleAttribute('data-hidden', document.visibilityState === 'hidden');
  mark();
  document.addEventListener('visibilitychange', mark);
}

/** Defines the bridge and installs the window's error reporter: the first boot steps of every page. */
export function prepareWindow(window: WindowLabel): void {
  installBridge();
  installErrorReporter(window);
  markHidden();
}

/**
 * Renders a page into its "root" element. Errors that an error boundary caught
 * are reported here; uncaught ones reach the window's error handler.
 */
export function mountPage(window: WindowLabel, page: ReactNode): void {
  const element = document.getElementById('root');
  if (!element) throw new Error('page has no root element');
  createRoot(element, {
    onCaughtError: (error) => report(error, window),
  }).render(<StrictMode>{page}</StrictMode>);
}
