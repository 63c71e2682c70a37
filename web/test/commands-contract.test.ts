import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { COMMANDS, EVENTS, NOT_BUILT, PENDING_COMMANDS, PENDING_EVENTS } from '@/bridge/commands';
import { GENERATED_PATH, REGENERATE, render } from '../scripts/gen-commands.mjs';
import { compare, headlessDump, type Dump, type WebSide } from './commands-contract';

const WEB: WebSide = {
  commands: COMMANDS,
  notBuilt: NOT_BUILT,
  pendingCommands: PENDING_COMMANDS,
  events: EVENTS,
  pendingEvents: PENDING_EVENTS,
};

// The back end's answer that agrees with `web`.
function agreeing(web: WebSide): Dump {
  return {
    commands: Object.entries(web.commands).map(([name, c]) => ({
      name,
      kind: c.kind,
      state: c.state,
      args: c.args.map(([key, type]) => ({ key, type })),
    })),
    not_built: [...web.notBuilt],
    events: Object.entries(web.events).map(([name, payload]) => ({ name, payload })),
  };
}

// A small web side of its own, so the cases below do not follow the real lists.
const FIXTURE: WebSide = {
  commands: {
    app_info: { kind: 'sync', state: true, args: [] },
    preferences: { kind: 'sync', state: false, args: [] },
    remember_language: { kind: 'sync', state: false, args: [['choice', 'optional_text']] },
    set_preferences: { kind: 'async', state: false, args: [['change', 'object']] },
    set_shown_language: { kind: 'async', state: true, args: [['locale', 'text']] },
  },
  notBuilt: ['is_paused', 'prompt_card'],
  pendingCommands: ['prompt_card'],
  events: { 'brunq://end-meeting': 'null', 'brunq://open-path': 'string' },
  pendingEvents: ['brunq://paused'],
};

function command(dump: Dump, name: string): Dump['commands'][number] {
  const c = dump.commands.find((x) => x.name === name);
  if (!c) throw new Error(`no ${name}`);
  return c;
}

describe('comparison of commands.ts with the back end', () => {
  it('finds nothing when both sides agree', () => {
    expect(compare(agreeing(FIXTURE), FIXTURE)).toEqual([]);
    expect(compare(agreeing(WEB), WEB)).toEqual([]);
  });

  it.each<[string, (d: Dump) => void, string[]]>([
    ['a renamed argument', (d) => { command(d, 'set_shown_language').args[0]!.key = 'language'; },
      ['command set_shown_language: argument 1 is language (text) in the back end, locale (text) in COMMANDS']],
    ['an argument of another type', (d) => { command(d, 'remember_language').args[0]!.type = 'text'; },
      ['command remember_language: argument 1 is choice (text) in the back end, choice (optional_text) in COMMANDS']],
    ['an added argument', (d) => { command(d, 'set_preferences').args.push({ key: 'quiet', type: 'boolean' }); },
      ['command set_preferences: argument 2 is quiet (boolean) in the back end, none in COMMANDS']],
    ['another kind and state', (d) => { Object.assign(command(d, 'app_info'), { kind: 'async', state: false }); },
      ['command app_info: kind is async in the back end, sync in COMMANDS',
        'command app_info: state is false in the back end, true in COMMANDS']],
    ['a renamed command', (d) => { command(d, 'preferences').name = 'settings'; },
      ['command settings: declared by the back end, missing in COMMANDS',
        'command preferences: in COMMANDS, not declared by the back end']],
    ['a pending command built', (d) => {
      d.not_built = d.not_built.filter((n) => n !== 'prompt_card');
      d.commands.push({ name: 'prompt_card', kind: 'sync', state: true, args: [] });
    }, ['command prompt_card: declared by the back end, missing in COMMANDS',
      'not built: prompt_card is in NOT_BUILT, not in the back end\'s list',
      'pending command prompt_card: the back end declares it now; move it to COMMANDS']],
    ['a new name not built', (d) => { d.not_built.push('zoom'); },
      ['not built: zoom is in the back end\'s list, missing in NOT_BUILT']],
    ['a renamed event and a payload', (d) => {
      d.events[0]!.name = 'brunq://finish-meeting';
      d.events[1]!.payload = 'path';
    }, ['event brunq://finish-meeting: declared by the back end, missing in EVENTS',
      'event brunq://end-meeting: in EVENTS, not declared by the back end',
      'event brunq://open-path: payload is path in the back end, string in EVENTS']],
    ['a pending event declared', (d) => { d.events.push({ name: 'brunq://paused', payload: 'boolean' }); },
      ['event brunq://paused: declared by the back end, missing in EVENTS',
        'pending event brunq://paused: the back end declares it now; move it to EVENTS']],
  ])('names the difference: %s', (_, change, expected) => {
    const dump = agreeing(FIXTURE);
    change(dump);
    expect(compare(dump, FIXTURE)).toEqual(expected);
  });
});

describe('the generated lists', () => {
  it('are what the generator writes for them', () => {
    // A hand edit of commands.generated.ts, or a generator that no longer reads its own output back.
    expect(render(agreeing(WEB)), `commands.generated.ts is not the generator's output; regenerate: ${REGENERATE}`)
      .toBe(readFileSync(GENERATED_PATH, 'utf8'));
  });
});

// Run by CTest with the program's path; without it there is nothing to compare with.
const program = process.env.BRUNQ_HEADLESS;

describe.skipIf(!program)('commands.ts against brunq-headless', () => {
  it('has the generated lists of the current back end, and pending lists it does not build', async () => {
    const dump = await headlessDump(program!);
    const differences = compare(dump, WEB);
    const stale = render(dump) !== readFileSync(GENERATED_PATH, 'utf8');
    const message = [
      ...(stale ? [`commands.generated.ts is stale; regenerate: ${REGENERATE}`] : []),
      ...differences,
    ];
    expect(message, `commands.ts differs from the back end:\n${message.join('\n')}`).toEqual([]);
  }, 60_000);
});
