/**
 * Host names of the object storage that serves recordings end with this
 * suffix; the back end's `fetch_storage` allows the same suffix.
 */
export const STORAGE_HOST_SUFFIX = '.storage.brunq.io';
