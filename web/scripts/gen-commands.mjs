#!/usr/bin/env node
// Writes src/bridge/commands.generated.ts from the commands and events brunq-headless declares
// (its answer to {"control":"dump","what":"commands"}).
//
//   node scripts/gen-commands.mjs [path to brunq-headless]   (default: $BRUNQ_HEADLESS)
//
// The contract test imports `headlessDump` and `render` to check the checked-in file is current.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const GENERATED_PATH = resolve(dirname(fileURLToPath(import.meta.url)), '../src/bridge/commands.generated.ts');
export const REGENERATE = 'npm run gen:commands -- <path to brunq-headless> (in web/), or the CMake target web_commands';

// The line width the hand-written sources keep to.
const WIDTH = 120;

/**
 * Runs `program` (brunq-headless) with folders of its own, asks it for the
 * dump and answers it.
 */
export async function headlessDump(program) {
  const home = mkdtempSync(join(tmpdir(), 'brunq-dump-'));
  try {
    for (const sub of ['data', 'config', 'cache', 'run']) mkdirSync(join(home, sub));
    chmodSync(join(home, 'run'), 0o700);
    const child = spawn(program, [], {
      env: {
        ...process.env,
        XDG_DATA_HOME: join(home, 'data'),
        XDG_CONFIG_HOME: join(home, 'config'),
        XDG_CACHE_HOME: join(home, 'cache'),
        XDG_RUNTIME_DIR: join(home, 'run'),
        BRUNQ_LOG: 'warn',
        BRUNQ_LOG_STYLE: 'never',
        BRUNQ_TEST_CREDENTIALS: `file:${join(home, 'credentials.json')}`,
      },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    let output = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => (output += chunk));
    const exited = new Promise((resolve, reject) => {
      child.on('error', reject);
      child.on('close', resolve);
    });
    child.stdin.end(`${JSON.stringify({ id: 1, control: 'dump', what: 'commands' })}\n`);
    const code = await exited;
    if (code !== 0) throw new Error(`${program} exited with ${code}`);
    for (const line of output.split('\n')) {
      if (!line.startsWith('{')) continue;
      const parsed = JSON.parse(line);
      if (parsed.id !== 1) continue;
      if (!parsed.ok) throw new Error(`the dump failed: ${JSON.stringify(parsed.err)}`);
      return parsed.ok;
    }
    throw new Error(`no answer to the dump in: ${output}`);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

function text(s) {
  return `'${s.replaceAll('\\', '\\\\').replaceAll("'", "\\'")}'`;
}

function key(s) {
  return /^[A-Za-z_$][\w$]*$/.test(s) ? s : text(s);
}

function byName(a, b) {
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

// `items` on one line after `head` when it fits, else one item a line.
function list(indent, head, items, tail) {
  const flat = `${indent}${head}${items.join(', ')}${tail}`;
  if (items.length === 0 || flat.length <= WIDTH) return [flat];
  return [`${indent}${head}`, ...items.map((i) => `${indent}  ${i},`), `${indent}${tail.trimStart()}`];
}

function command(c) {
  const args = c.args.map((a) => `[${text(a.key)}, ${text(a.type)}]`);
  const fields = `kind: ${text(c.kind)}, state: ${c.state}`;
  const flat = `  ${key(c.name)}: { ${fields}, args: [${args.join(', ')}] },`;
  if (flat.length <= WIDTH) return [flat];
  return [
    `  ${key(c.name)}: {`,
    `    kind: ${text(c.kind)},`,
    `    state: ${c.state},`,
    ...list('    ', 'args: [', args, '],'),
    '  },',
  ];
}

// An object literal of `lines`; `{}` when there are none.
function block(head, lines, tail) {
  return lines.length === 0 ? [`${head}{}${tail}`] : [`${head}{`, ...lines, `}${tail}`];
}

/** The text of commands.generated.ts for `dump`. */
export function render(dump) {
  const commands = [...dump.commands].sort(byName);
  const events = [...dump.events].sort(byName);
  const notBuilt = [...dump.not_built].sort();
  const out = [
    '// Generated from the commands and events brunq-headless declares; do not edit.',
    `// Regenerate: ${REGENERATE}.`,
    "import type { CommandDescriptor } from './descriptor';",
    '',
    '/** The declared commands, alphabetical. */',
    ...block('export const COMMANDS = ', commands.flatMap(command), ' as const satisfies Record<string, CommandDescriptor>;'),
    '',
    '/** The names the back end answers "not available yet: <name>" for, alphabetical. */',
    ...list('', 'export const NOT_BUILT = [', notBuilt.map(text), '] as const;'),
    '',
    '/** The declared events with the back end\'s name of their payload shape, alphabetical. */',
    ...block('export const EVENTS = ', events.map((e) => `  ${key(e.name)}: ${text(e.payload)},`), ' as const;'),
    '',
    'export type DeclaredCommand = keyof typeof COMMANDS;',
    'export type NotBuiltCommand = (typeof NOT_BUILT)[number];',
    'export type DeclaredEvent = keyof typeof EVENTS;',
    '',
  ];
  return out.join('\n');
}

async function main() {
  const program = process.argv[2] ?? process.env.BRUNQ_HEADLESS;
  if (!program) {
    console.error('usage: node scripts/gen-commands.mjs <path to brunq-headless> (or set BRUNQ_HEADLESS)');
    process.exit(2);
  }
  writeFileSync(GENERATED_PATH, render(await headlessDump(resolve(process.env.INIT_CWD ?? process.cwd(), program))));
  console.log(`wrote ${GENERATED_PATH}`);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) await main();
