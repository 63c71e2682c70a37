/** What the meeting page suites give the stand-in service: the signed-in user and the page's reads. */

export const USER = { id: 'user-1', email: 'ada@example.com', first_name: 'Ada', last_name: 'Lovelace', email_verified_at: '2026-01-01T00:00:00Z' };

/** The reads of one meeting page; `over` replaces the answer of a sub-path ("" is the meeting). */
export function meetingRoutes(m, over = {}) {
  const base = `/meetings/${m.id}`;
  const answers = {
    '': { json: { data: m } },
    '/note': { status: 404, json: { message: 'No note', error: 'not_found' } },
    '/segments': { json: { data: [] } },
    '/annotations': { json: { data: [] } },
    '/notebook': { status: 404, json: { message: 'No notebook', error: 'not_found' } },
    '/recordings': { json: { data: [] } },
    '/share-links': { json: { data: [] } },
    ...over,
  };
  return [
    ...Object.entries(answers).map(([sub, reply]) => ({ method: 'GET', path: base + sub, reply })),
    { method: 'GET', path: '/note-templates', reply: { json: { data: [] } } },
    { method: 'GET', path: '/folders/filing', reply: { json: { data: [] } } },
    { method: 'GET', path: '/folders/suggestions', reply: { json: { data: [] } } },
  ];
}

/** "/state" of USER in organization org-1, allowed to view meetings and notes. */
export const meetingState = () => ({
  method: 'GET', path: '/state',
  reply: { json: { data: { user: USER, organization: { id: 'org-1', name: 'Acme' }, capabilities: { 'meetings.view': true, 'notes.view': true } } } },
});
