// What the CPU benchmarks of the real program read of its processes: CPU seconds used so far, per process (the
// kernel's ticks) and per thread (the scheduler's own count), and waits for its work to settle.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { descendants, procFields } from '../../tests/webkit/program.mjs';

const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

/** CPU seconds (user and system) that the process or thread `pid` has used so far; 0 once it is gone. */
function cpu(pid) {
  const fields = procFields(pid);
  return fields ? (Number(fields[11]) + Number(fields[12])) / TICKS : 0;
}

export const family = (pid) => [pid, ...descendants(pid)];
/** CPU seconds used so far by `pid` and its descendants. */
export const familyCpu = (pid) => family(pid).reduce((sum, p) => sum + cpu(p), 0);

/**
 * The CPU seconds each thread of `pid` has used so far, by thread id: the scheduler's own count, to the nanosecond
 * (a process's /proc stat counts in ticks of 10 ms, too coarse for an idle minute of a few ticks).
 */
export function taskTimes(pid) {
  const out = new Map();
  try {
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      try {
        out.set(tid, Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]) / 1e9);
      } catch {
        // the thread ended
      }
    }
  } catch {
    // the process ended
  }
  return out;
}

/** CPU seconds used between two readings of taskTimes; a thread that ended in between counts nothing. */
export function used(before, after) {
  let sum = 0;
  for (const [tid, seconds] of after) sum += seconds - (before?.get(tid) ?? 0);
  return sum;
}

/**
 * Waits until `pid` with its descendants has used less than `limit` s of CPU over 2 s (2 % of one core by default:
 * its start's own work done), for at most 40 s: a start under load outlasts any fixed wait.
 */
export async function settle(pid, limit = 0.04) {
  for (let waited = 0; waited < 40; waited += 2) {
    const before = familyCpu(pid);
    await new Promise((done) => { setTimeout(done, 2000); });
    if (familyCpu(pid) - before < limit) return;
  }
}

/**
 * Waits for the live panel's first paint (the host's log line), then until the program's start-up work on it is
 * done: a 2 s window in which the program uses under half of one core (recording itself takes far less; the
 * panel's start takes a whole core for seconds), for at most 40 s. Returns the seconds waited.
 */
export async function settlePanel(program, pid) {
  const started = performance.now();
  const sleep = (ms) => new Promise((done) => { setTimeout(done, ms); });
  while (!/host: panel painted/.test(program.output()) && performance.now() - started < 25_000) await sleep(200);
  if (!/host: panel painted/.test(program.output())) throw new Error('the live panel did not paint within 25 s');
  await settle(pid, 1.0);
  return (performance.now() - started) / 1000;
}
