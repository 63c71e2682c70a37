export { request, get, post, put, patch, delete, setSignedOutHandler, requestBody, type RequestOptions, type ServiceRequest } from './request';
export { RequestFailure, toRequestFailure, failureAction, type FailureAction, type FailureResponse } from './failure';
export { withQuery, encodeQueryPart, type Query, type QueryValue } from './query';
export { encodeSegment, servicePath } from './path';
export { markOffline } from './offline';
export { showSsoPrompt, dismissSsoPrompt, SSO_SILENCE_MS } from './sso';
export { SsoPrompt } from './sso-prompt';
export { CacheScope, useCached, useRevalidatePrefix, useAuthState, keyHasPrefix, AUTH_STATE_KEY, CACHE_CONFIG, type CacheKey } from './cache';
