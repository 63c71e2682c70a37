export { isCommandError, failureText } from './errors';
export { report, installErrorReporter, toWebError, type WebError } from './report';
export { api, type HttpMethod } from './api';
export { capture, meetingSource } from './analytics';
export {
  ACCOUNTS_KEY, useAccounts, useReloadOnAccountChange, addAccount, switchAccount, goToPersonalWorkspace,
} from './accounts';
export { routeStorageFetch, openLinksInSystemBrowser, openApiFileLinks, isStorageUrl } from './page-hooks';
export { prepareWindow, mountPage } from './mount';
export { ErrorBoundary } from './error-boundary';
export { cn } from './cn';
export * from '@/foundation/ui';
