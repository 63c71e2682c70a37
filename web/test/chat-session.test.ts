import { beforeEach, describe, expect, it, vi } from 'vitest';
import { askFailureText, ChatSession, EMPTY_SCOPE, type ChatAdapter, type Turn } from '@/features/chat/session';
import { MeetingAsk } from '@/pages/panel/ask';
import { RequestFailure } from '@/service/failure';
import { installFakeHost, type FakeHost } from './fake-host';

interface Question {
  question: string;
  onDelta: (d: string) => void;
  resolve: (t: Turn) => void;
  reject: (e: unknown) => void;
}

/** An adapter whose questions the test answers by hand. */
function manualAdapter() {
  const questions: Question[] = [];
  let chats = 0;
  const adapter: ChatAdapter = {
    createChat: async () => ({ id: `c${++chats}`, model: null }),
    ask: (_chatId, question, onDelta) => new Promise<Turn>((resolve, reject) => {
      questions.push({ question, onDelta, resolve, reject });
    }),
    upload: () => Promise.reject(new Error('no')),
    removeUpload: async () => undefined,
    chooseChatModel: async () => ({ model: null }),
    chooseNewChatModel: async () => undefined,
  };
  return { adapter, questions, chats: () => chats };
}

const turn = (question: string, answer: string, status = 'answered'): Turn => ({ id: question, question, status, answer });
/** Waits until `check` passes, asking again every few milliseconds; fails after a generous bound. */
const until = (check: () => void) => vi.waitFor(check, { timeout: 10_000, interval: 5 });

describe('chat session', () => {
  it('ignores the late deltas and answer of a stopped question', async () => {
    const { adapter, questions } = manualAdapter();
    const session = new ChatSession(EMPTY_SCOPE, 'This meeting');
    const first = session.ask('first?', adapter, 'failed');
    await until(() => expect(questions).toHaveLength(1));
    questions[0]!.onDelta('Partly ');
    expect(session.partial).toBe('Partly ');
    session.stop();
    expect(session.state.kind).toBe('stopped');
    expect(session.pendingQuestion).toBe('first?');

    const second = session.ask('second?', adapter, 'failed');
    await until(() => expect(questions).toHaveLength(2));
    questions[0]!.onDelta('late');
    questions[0]!.resolve(turn('first?', 'late answer'));
    await first;
    expect(session.partial).toBe('');
    expect(session.turns).toEqual([]);
    expect(session.state.kind).toBe('asking');

    questions[1]!.onDelta('Second ');
    questions[1]!.resolve(turn('second?', 'Second answer'));
    await second;
    expect(session.turns.map((t) => t.answer)).toEqual(['Second answer']);
    expect(session.state.kind).toBe('idle');
    expect(session.chatId).toBe('c1');
  });

  it('ignores a question while one is asked, and a blank one', async () => {
    const { adapter, questions } = manualAdapter();
    const session = new ChatSession(EMPTY_SCOPE, 'x');
    await session.ask('   ', adapter, 'failed');
    expect(session.empty).toBe(true);
    const one = session.ask('one', adapter, 'failed');
    void session.ask('two', adapter, 'failed');
    await until(() => expect(questions).toHaveLength(1));
    questions[0]!.resolve(turn('one', 'answer'));
    await one;
    // The next question once the first is answered: an asked "two" would have come before it.
    void session.ask('three', adapter, 'failed');
    await until(() => expect(questions).toHaveLength(2));
    expect(questions.map((q) => q.question)).toEqual(['one', 'three']);
  });

  it('puts a failed typed question back into the draft with the failure text', async () => {
    const { adapter, questions } = manualAdapter();
    const session = new ChatSession(EMPTY_SCOPE, 'x');
    session.setDraft('What was decided?');
    const asked = session.ask('What was decided?', adapter, 'failed');
    expect(session.draft).toBe('');
    await until(() => expect(questions).toHaveLength(1));
    questions[0]!.reject(new Error('The service is busy.'));
    await asked;
    expect(session.draft).toBe('What was decided?');
    expect(session.pendingQuestion).toBeNull();
    expect(session.state).toEqual({ kind: 'failed', message: 'The service is busy.' });
  });

  it('shows a failed turn as a failure with its error', async () => {
    const { adapter, questions } = manualAdapter();
    const session = new ChatSession(EMPTY_SCOPE, 'x');
    const asked = session.ask('q', adapter, 'failed');
    await until(() => expect(questions).toHaveLength(1));
    questions[0]!.resolve({ ...turn('q', ''), status: 'failed', error: 'No transcript yet' });
    await asked;
    expect(session.state).toEqual({ kind: 'failed', message: 'No transcript yet' });
    expect(session.turns).toHaveLength(1);
  });

  const serviceFailure = (message: unknown) =>
    new RequestFailure('500', 'x', { status: 500, statusText: 'x', data: { status: 500, message, error: null } });

  it.each<[string, unknown, string]>([
    ['a service message', serviceFailure('Quota reached'), 'Quota reached'],
    ['an empty service message', serviceFailure(''), 'fallback'],
    ['a service failure without answer', new RequestFailure('ERR_NETWORK', 'offline'), 'fallback'],
    ['a parse error', new SyntaxError('Unexpected token'), 'fallback'],
    ['another error', new Error('Stopped'), 'Stopped'],
    ['a non-error', 'boom', 'fallback'],
  ])('failure text of %s', (_name, failure, text) => {
    expect(askFailureText(failure, 'fallback')).toBe(text);
  });
});

describe('the panel ask', () => {
  let host: FakeHost;
  beforeEach(() => {
    host = installFakeHost();
    host.on('web_request', { ok: true, value: { data: { id: 'chat-9', model: null } } });
  });

  it('sends ask_meeting with its own request and hears only that request', async () => {
    let answer!: (a: unknown) => void;
    host.on('ask_meeting', () => new Promise((r) => { answer = (v) => r({ ok: true, value: v }); }));
    const ask = new MeetingAsk('m-1', 0);
    ask.send('Catch me up', 'summary');
    await until(() => expect(host.calls.map((c) => c.cmd)).toContain('ask_meeting'));
    const call = host.calls.find((c) => c.cmd === 'ask_meeting')!.args;
    expect(call).toMatchObject({ chatId: 'chat-9', question: 'Catch me up', intent: 'summary', model: null, attachmentIds: [] });
    expect(call.request).toMatch(/^[0-9a-f-]{36}$/);
    expect(typeof call.timeZone).toBe('string');
    expect(host.calls.find((c) => c.cmd === 'web_request')!.args).toEqual({
      method: 'POST', path: '/ask/chats', body: { scope: EMPTY_SCOPE },
    });

    host.deliver('brunq://ask-delta', { request: 'someone-else', delta: 'no' });
    host.deliver('brunq://ask-delta', { request: call.request, delta: 'Yes' });
    host.deliver('brunq://ask-model', { request: call.request, model: { fallback_message: 'Slower model' } });
    expect(ask.session.partial).toBe('Yes');
    expect(ask.session.answering).toEqual({ fallback_message: 'Slower model' });

    answer(turn('Catch me up', 'Yes.'));
    await until(() => expect(ask.session.turns.map((t) => t.answer)).toEqual(['Yes.']));
    await until(() => expect(host.listening('brunq://ask-delta')).toEqual([]));
    await until(() => expect(host.listening('brunq://ask-model')).toEqual([]));

    // The next question goes back to the automatic intent and a new request.
    host.on('ask_meeting', { ok: true, value: turn('More', 'ok') });
    ask.send('More');
    await until(() => expect(host.calls.filter((c) => c.cmd === 'ask_meeting')).toHaveLength(2));
    const next = host.calls.filter((c) => c.cmd === 'ask_meeting')[1]!.args;
    expect(next.intent).toBe('auto');
    expect(next.request).not.toBe(call.request);
  });

  it.each<[string, unknown, string]>([
    ['no meeting', { status: 0, message: 'x', error: 'no_meeting' }, 'Start a meeting to ask about it.'],
    ['a service message', { status: 502, message: 'Assistant unavailable', error: null }, 'Assistant unavailable'],
    ['an unreachable service', { status: 0, message: 'connect failed', error: null }, 'Something went wrong. Please try again.'],
  ])('a failure of %s shows its text and removes the listeners', async (_name, error, text) => {
    host.on('ask_meeting', { ok: false, error });
    const ask = new MeetingAsk('m-1', 0);
    ask.send('Anything?');
    await until(() => expect(ask.session.state).toEqual({ kind: 'failed', message: text }));
    await until(() => expect(host.listening('brunq://ask-delta')).toEqual([]));
    await until(() => expect(host.listening('brunq://ask-model')).toEqual([]));
  });

  it('asks the last question once per rise of the quick-ask count', async () => {
    host.on('ask_meeting', { ok: true, value: turn('q', 'a') });
    const ask = new MeetingAsk('m-1', 0);
    const sent = () => host.calls.filter((c) => c.cmd === 'ask_meeting').map((c) => [c.args.question, c.args.intent]);
    ask.serveQuickAsk(1);
    await until(() => expect(ask.session.turns).toHaveLength(1));
    ask.serveQuickAsk(1);
    // A typed question next: a second ask for the same count would have come first and kept it out.
    ask.send('Other');
    await until(() => expect(ask.session.turns).toHaveLength(2));
    expect(sent()).toEqual([['Answer the last question', 'answer_last_question'], ['Other', 'auto']]);
  });
});
