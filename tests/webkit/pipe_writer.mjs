// Writes raw 16-bit mono 48 kHz sound into a pipe at real-time pace, as a sound card hands over what it hears: the
// file `times` times over, then silence until ended. What the pipe cannot take at its time (nobody reads it) is
// dropped, as a microphone's sound is when nobody records it.
//   node pipe_writer.mjs <pipe> <raw file> <times>
import { constants, openSync, readFileSync, writeSync } from 'node:fs';

const [pipe, file, times] = process.argv.slice(2);
const BYTES_PER_SECOND = 48000 * 2;
// Writes up to this size are all or nothing on a pipe (PIPE_BUF), so no sample is ever split.
const ATOMIC = 4096;
const sound = readFileSync(file);
const end = sound.length * Number(times);
// The daemon holds the pipe open for reading, so it opens at once.
const out = openSync(pipe, constants.O_WRONLY | constants.O_NONBLOCK);
const started = performance.now();
let written = 0;

// The bytes from `at` to `at + n` of the sound repeated, then of silence.
function piece(at, n) {
  const bytes = Buffer.alloc(n);
  for (let i = 0; i < n && at + i < end; i += 1) bytes[i] = sound[(at + i) % sound.length];
  return bytes;
}

setInterval(() => {
  const due = Math.floor(((performance.now() - started) / 1000) * BYTES_PER_SECOND / 2) * 2;
  while (written < due) {
    const n = Math.min(due - written, ATOMIC);
    try {
      writeSync(out, piece(written, n));
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
    written += n;
  }
}, 10);
