import { invoke } from '@/bridge/bridge';

/** Records a product-analytics event; failures are ignored. */
export function capture(event: string, properties: Record<string, unknown> = {}): void {
  invoke('analytics_capture', { event, properties }).catch(() => undefined);
}

/** Where a meeting page was opened from, by the route the user came from. */
export function meetingSource(previousPath: string | null | undefined): 'list' | 'folder' | 'search' | 'other' {
  if (previousPath == null) return 'other';
  if (previousPath === '/' || previousPath === '/meetings') return 'list';
  if (previousPath.startsWith('/folders/')) return 'folder';
  if (previousPath.startsWith('/search')) return 'search';
  return 'other';
}
