import { bootMain } from './boot';

void bootMain();
