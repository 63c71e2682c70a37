// First: React's scheduler picks its task queue when it loads.
import '@/foundation/immediate';
import { bootMain } from './boot';

void bootMain();
