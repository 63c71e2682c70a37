// The main window with one page more, "/preview": every foundation piece and a
// service request form. Built only for the page suites (`vite build --mode test-pages`).
// First: React's scheduler picks its task queue when it loads.
import '@/foundation/immediate';
import { bootMain } from '@/pages/main/boot';
import { addPage } from '@/pages/main/routes';
import { FoundationPreview } from './foundation-preview';

addPage('/preview', () => <FoundationPreview />);
void bootMain();
