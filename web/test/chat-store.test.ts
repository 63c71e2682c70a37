import { describe, expect, it } from 'vitest';
import { ChatSession, EMPTY_SCOPE, type ChatAdapter, type Turn } from '@/features/chat/session';
import { ChatStore } from '@/features/chat/store';

const FOLDER = { folder_ids: ['f1'], meeting_ids: [], since: null, until: null };
const turn = (q: string): Turn => ({ id: q, question: q, status: 'answered', answer: 'a' });

/** An adapter whose questions never answer, to hold a session asking. */
const hanging: ChatAdapter = {
  createChat: async () => ({ id: 'c9', model: null }),
  ask: () => new Promise<Turn>(() => undefined),
  upload: () => Promise.reject(new Error('no')),
  removeUpload: async () => undefined,
  chooseChatModel: async () => ({ model: null }),
  chooseNewChatModel: async () => undefined,
};

describe('chat store', () => {
  it.each<{ name: string; prepare: (s: ChatSession) => void; moves: boolean }>([
    { name: 'an empty pinned session', prepare: () => undefined, moves: true },
    { name: 'a pinned session with turns', prepare: (s) => void (s.turns = [turn('q')]), moves: false },
    { name: 'a pinned session with a draft', prepare: (s) => void (s.draft = 'half a'), moves: false },
    { name: 'a pinned session asking', prepare: (s) => void s.ask('q?', hanging, 'failed'), moves: false },
  ])('target moves away from $name: $moves', ({ prepare, moves }) => {
    const store = new ChatStore();
    store.target(EMPTY_SCOPE, 'All');
    const first = store.pinned!;
    prepare(first);
    store.target(FOLDER, 'Folder');
    expect(store.pinned === first).toBe(!moves);
  });

  it('finds a scope by its normal form and updates its label', () => {
    const store = new ChatStore();
    const a = store.sessionFor({ folder_ids: ['b', 'a'], meeting_ids: [], since: null, until: null }, 'Old');
    const b = store.sessionFor({ folder_ids: ['a', 'b'], meeting_ids: [], since: null, until: null }, 'New');
    expect(b).toBe(a);
    expect(a.label).toBe('New');
    expect(store.recent).toEqual([a]);
  });

  it('restores a chat into the recent session that holds it, or a new one; opening turns collapsed into floating', () => {
    const store = new ChatStore();
    store.target(EMPTY_SCOPE, 'All');
    const held = store.pinned!;
    held.chatId = 'c1';
    store.newChat('All');
    expect(store.restore({ id: 'c1', turns: [] }, 'All', false)).toBe(held);
    expect(store.pinned).toBe(held);
    expect(store.presentation).toBe('collapsed');

    const made = store.restore({ id: 'c2', scope: FOLDER, model: 'm2', turns: [turn('q')] }, 'Folder', true);
    expect(made).not.toBe(held);
    expect([made.chatId, made.model, made.turns.length, made.scope]).toEqual(['c2', 'm2', 1, FOLDER]);
    expect(store.recent[0]).toBe(made);
    expect(store.presentation).toBe('floating');
  });

  it('clearing stops every session, forgets them and collapses', () => {
    const store = new ChatStore();
    store.target(EMPTY_SCOPE, 'All');
    const asking = store.pinned!;
    void asking.ask('q?', hanging, 'failed');
    store.setPresentation('floating');
    store.clear();
    expect(asking.state.kind).toBe('stopped');
    expect([store.pinned, store.recent, store.presentation]).toEqual([null, [], 'collapsed']);
    // A new target after clearing gets a new session, not the old one.
    store.target(EMPTY_SCOPE, 'All');
    expect(store.pinned).not.toBe(asking);
  });

  it('reports changes of the sessions it holds', () => {
    const store = new ChatStore();
    store.target(EMPTY_SCOPE, 'All');
    const before = store.snapshot;
    store.pinned!.setDraft('x');
    expect(store.snapshot).toBeGreaterThan(before);
  });
});
