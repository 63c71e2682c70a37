import { Component, type ReactNode } from 'react';
import { t } from '@/i18n';

/** Contains a page that fails to render; keyed by pathname, so a move to another page clears it. */
export class PageBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override componentDidCatch(error: unknown): void {
    console.error('[desktop] page failed', error);
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return <p role="alert" className="p-6 text-[13px] text-danger">{t('desktop.error.generic')}</p>;
  }
}
