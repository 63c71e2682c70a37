/** What an action description becomes in an answer served from the page cache. */
export interface OfflineAction {
  available: false;
  reason: 'offline';
  message: string;
  action: null;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function walk(value: unknown, message: string): unknown {
  if (Array.isArray(value)) return value.map((item) => walk(item, message));
  if (!isObject(value)) return value;
  const out: Record<string, unknown> = {};
  for (const [key, member] of Object.entries(value)) {
    out[key] = key === 'actions' && isObject(member) ? markActions(member, message) : walk(member, message);
  }
  return out;
}

function markActions(actions: Record<string, unknown>, message: string): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [name, description] of Object.entries(actions)) {
    out[name] = isObject(description) && 'available' in description
      ? { ...description, available: false, reason: 'offline', message, action: null } satisfies OfflineAction & object
      : walk(description, message);
  }
  return out;
}

/**
 * Marks every action description (each object member of an object-valued
 * `actions` that has `available`) as unavailable offline, at every depth. A
 * list under `actions` is walked like any other value.
 */
export function markOffline<T>(answer: T, message: string): T {
  return walk(answer, message) as T;
}
