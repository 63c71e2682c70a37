/**
 * Compares the command and event lists of commands.ts with the back end's own
 * (`brunq-headless` answers them to {"control":"dump","what":"commands"}). The
 * declared lists are generated, so against the real program this mostly guards
 * the hand-kept pending lists; it also names what a stale generated file lacks.
 */
import type { CommandDescriptor } from '@/bridge/commands';
import type { Dump } from '../scripts/gen-commands.mjs';

export type { Dump };
export { headlessDump } from '../scripts/gen-commands.mjs';

/** The web side's lists, as commands.ts exports them. */
export interface WebSide {
  commands: Record<string, CommandDescriptor>;
  notBuilt: readonly string[];
  pendingCommands: readonly string[];
  events: Record<string, string>;
  pendingEvents: readonly string[];
}

function missing(from: Iterable<string>, inside: Set<string>): string[] {
  return [...from].filter((n) => !inside.has(n)).sort();
}

function arg(a: { key: string; type: string } | undefined): string {
  return a ? `${a.key} (${a.type})` : 'none';
}

/** Every difference, one line each; empty when both sides agree. */
export function compare(dump: Dump, web: WebSide): string[] {
  const out: string[] = [];
  const back = new Map(dump.commands.map((c) => [c.name, c]));
  const webNames = new Set(Object.keys(web.commands));
  for (const n of missing(back.keys(), webNames)) out.push(`command ${n}: declared by the back end, missing in COMMANDS`);
  for (const n of missing(webNames, new Set(back.keys()))) out.push(`command ${n}: in COMMANDS, not declared by the back end`);

  for (const [name, w] of Object.entries(web.commands)) {
    const b = back.get(name);
    if (!b) continue;
    if (b.kind !== w.kind) out.push(`command ${name}: kind is ${b.kind} in the back end, ${w.kind} in COMMANDS`);
    if (b.state !== w.state) out.push(`command ${name}: state is ${b.state} in the back end, ${w.state} in COMMANDS`);
    const webArgs = w.args.map(([key, type]) => ({ key, type: type as string }));
    for (let i = 0; i < Math.max(b.args.length, webArgs.length); i++) {
      const ba = b.args[i];
      const wa = webArgs[i];
      if (ba?.key !== wa?.key || ba?.type !== wa?.type) {
        out.push(`command ${name}: argument ${i + 1} is ${arg(ba)} in the back end, ${arg(wa)} in COMMANDS`);
      }
    }
  }

  const backNotBuilt = new Set(dump.not_built);
  const webNotBuilt = new Set(web.notBuilt);
  for (const n of missing(backNotBuilt, webNotBuilt)) out.push(`not built: ${n} is in the back end's list, missing in NOT_BUILT`);
  for (const n of missing(webNotBuilt, backNotBuilt)) out.push(`not built: ${n} is in NOT_BUILT, not in the back end's list`);
  for (const n of web.pendingCommands) {
    if (back.has(n)) out.push(`pending command ${n}: the back end declares it now; move it to COMMANDS`);
    else if (!backNotBuilt.has(n)) out.push(`pending command ${n}: unknown to the back end`);
  }

  const backEvents = new Map(dump.events.map((e) => [e.name, e.payload]));
  const webEvents = new Set(Object.keys(web.events));
  for (const n of missing(backEvents.keys(), webEvents)) out.push(`event ${n}: declared by the back end, missing in EVENTS`);
  for (const n of missing(webEvents, new Set(backEvents.keys()))) out.push(`event ${n}: in EVENTS, not declared by the back end`);
  for (const [name, payload] of Object.entries(web.events)) {
    const b = backEvents.get(name);
    if (b !== undefined && b !== payload) out.push(`event ${name}: payload is ${b} in the back end, ${payload} in EVENTS`);
  }
  for (const n of web.pendingEvents) {
    if (backEvents.has(n)) out.push(`pending event ${n}: the back end declares it now; move it to EVENTS`);
  }
  return out;
}
