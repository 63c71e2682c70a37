import { isValidElement, type ReactElement } from 'react';
import { expect, it } from 'vitest';
import { rich } from '@/i18n/rich';

it('puts elements in place of placeholders and keeps the others as written', () => {
  const parts = rich('Moved {name} to {folder}.', { name: <b>Q3</b> });
  expect(parts).toHaveLength(3);
  expect(parts[0]).toBe('Moved ');
  expect(isValidElement(parts[1])).toBe(true);
  expect(((parts[1] as ReactElement<{ children: ReactElement }>).props.children).type).toBe('b');
  expect(parts[2]).toBe(' to {folder}.');
});

it('handles repeated and adjacent placeholders', () => {
  const parts = rich('{a}{a} and {b}', { a: 'x', b: 'y' });
  expect(parts.filter((p) => typeof p === 'string')).toEqual([' and ']);
  expect(parts).toHaveLength(4);
});
