import { describe, expect, it } from 'vitest';
import { toWebError } from '@/foundation/report';

function withStack(message: string, stack: string | undefined): Error {
  const e = new TypeError(message);
  e.stack = stack;
  return e;
}

describe('error report', () => {
  it.each([
    ['a thrown string', 'bad thing', { name: 'Error', message: 'bad thing' }],
    ['a thrown number', 42, { name: 'Error', message: 'Non-Error thrown' }],
    ['null', null, { name: 'Error', message: 'Non-Error thrown' }],
    ['an error object', new RangeError('out'), { name: 'RangeError', message: 'out' }],
  ])('%s', (_, thrown, expected) => {
    expect(toWebError(thrown, 'panel')).toMatchObject({ ...expected, window: 'panel' });
  });

  it('cuts the message to 500 and the stack to 4,000 characters', () => {
    const r = toWebError(withStack('m'.repeat(501), 's'.repeat(5000)), 'main');
    expect(r.message).toHaveLength(500);
    expect(r.stack).toHaveLength(4000);
    expect(r.name).toBe('TypeError');
  });

  it('sends null for an error without a stack', () => {
    expect(toWebError(withStack('x', undefined), 'prompt').stack).toBeNull();
  });
});
