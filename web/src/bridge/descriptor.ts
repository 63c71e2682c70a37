/**
 * The shape of one declared command as the back end describes it. The generated command table and commands.ts
 * both build on it; it imports nothing.
 */

/** How the back end reads one argument (its argument kinds; the dump names only those in use). */
export type ArgType =
  | 'text'
  | 'optional_text'
  | 'boolean'
  | 'number'
  | 'object'
  | 'value'
  | 'text_list'
  | 'optional_object'
  | 'optional_text_list';

export interface CommandDescriptor {
  kind: 'sync' | 'async';
  state: boolean;
  args: readonly (readonly [key: string, type: ArgType])[];
}
