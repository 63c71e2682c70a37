// A private PulseAudio daemon for the program's real capture: a null sink as the default output (its monitor is
// the computer's sound) and a microphone fed by a tone or a sound file played into a sink of its own, or (with
// `pipe`) a pipe source written at real-time pace, with silences between them so that a listener hears one
// utterance end after another. The daemon, its socket and its state stay in a temporary folder; it and the feeders
// are stopped by process id.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const RATE = 48000;
const RAW = `-r ${RATE} -c 1 -e signed-integer -b 16 -L`;

export class Pulse {
  /** With `pipe` the microphone is a pipe source that `pipe()` writes; else the monitor of a sink of its own. */
  static async start({ pipe = false } = {}) {
    const pulse = new Pulse();
    pulse.feeders = [];
    pulse.dir = mkdtempSync(join(tmpdir(), 'brunq-pulse-'));
    const home = join(pulse.dir, 'home');
    const run = join(pulse.dir, 'run');
    mkdirSync(home);
    mkdirSync(run, { mode: 0o700 });
    const socket = join(pulse.dir, 'native');
    const config = join(pulse.dir, 'client.conf');
    writeFileSync(config, 'autospawn = no\n');
    writeFileSync(join(pulse.dir, 'daemon.pa'),
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}\n`);
    // What the program and pactl are given: this daemon and no other.
    pulse.env = { PULSE_SERVER: `unix:${socket}`, PULSE_CLIENTCONFIG: config };
    pulse.daemon = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--log-target=stderr',
      '-F', join(pulse.dir, 'daemon.pa')], {
      env: { ...process.env, HOME: home, XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: join(home, '.config'), PULSE_SERVER: '', PULSE_CLIENTCONFIG: config },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    const log = [];
    pulse.daemon.stderr.on('data', (d) => log.push(d));
    pulse.log = () => Buffer.concat(log).toString();
    for (let i = 0; ; i += 1) {
      if (pulse.daemon.exitCode !== null || i === 200) {
        await pulse.stop();
        throw new Error(`pulseaudio did not answer: ${pulse.log()}`);
      }
      if (pulse.pactl('info') !== null) break;
      await new Promise((resolve) => { setTimeout(resolve, 50); });
    }
    const sample = `format=s16le rate=${RATE} channels=1`;
    pulse.pactl('load-module', 'module-null-sink', 'sink_name=speakers', "sink_properties=device.description='Speakers'");
    pulse.pactl('set-default-sink', 'speakers');
    const described = "source_properties=\"device.description='Microphone'\"";
    if (pipe) {
      pulse.fifo = join(pulse.dir, 'microphone.fifo');
      pulse.pactl('load-module', 'module-pipe-source', `source_name=microphone file=${pulse.fifo} ${sample} ${described}`);
    } else {
      pulse.pactl('load-module', 'module-null-sink', `sink_name=voice ${sample}`);
      pulse.pactl('load-module', 'module-remap-source', `source_name=microphone master=voice.monitor ${sample} ${described}`);
    }
    if (pulse.pactl('set-default-source', 'microphone') === null) {
      await pulse.stop();
      throw new Error('the microphone source could not be made');
    }
    return pulse;
  }

  /** Runs pactl against the daemon; its output, or null when it fails. */
  pactl(...args) {
    try {
      return execFileSync('pactl', args, { env: { ...process.env, ...this.env }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
    } catch {
      return null;
    }
  }

  /**
   * The record streams of clients the daemon serves now (a level meter or a recording holds one per source); the
   * microphone's own stream from its sink's monitor belongs to no client.
   */
  recordStreams() {
    const out = this.pactl('list', 'short', 'source-outputs');
    if (out === null) throw new Error('pactl could not list the record streams');
    return out.split('\n').filter((l) => l.trim() && l.split('\t')[2] !== '-').length;
  }

  /** Plays bursts of a 440 Hz tone (1.2 s, then 1 s of silence) into the microphone for `seconds`. */
  speak(seconds = 120) {
    this.feed(`-n -t raw ${RAW} - synth 1.2 sine 440 vol 0.5 pad 0 1 repeat ${Math.ceil(seconds / 2.2)}`);
  }

  /** Plays the sound file `file` (speech) into the microphone over and over, each time followed by 1 s of silence. */
  play(file, times = 40) {
    this.feed(`'${file.replaceAll("'", "'\\''")}' -t raw ${RAW} - pad 0 1 repeat ${times - 1}`);
  }

  /** Feeds what sox makes of `soxArguments` into the sink `sink` (the microphone's own by default). */
  feed(soxArguments, sink = 'voice') {
    const play = `pacat --playback --raw -d ${sink} --format=s16le --rate=${RATE} --channels=1`;
    this.feeders.push(spawn('/bin/sh', ['-c', `sox -q ${soxArguments} | ${play}`],
      { env: { ...process.env, ...this.env }, stdio: 'ignore', detached: true }));
  }

  /** `text` spoken by espeak-ng, as a sound file in the daemon's folder named `name`; answers its path. */
  speech(name, text) {
    const file = join(this.dir, `${name}.wav`);
    execFileSync('espeak-ng', ['-s', '150', '-w', file, text], { stdio: 'ignore' });
    return file;
  }

  /**
   * Plays the sound file `file` into the computer's output `times` over: each time in a turn of `every` seconds
   * that starts with `after` seconds of silence.
   */
  playOutput(file, { times = 40, after = 0, every = 10 } = {}) {
    this.feed(`'${file.replaceAll("'", "'\\''")}' -t raw ${RAW} - ${turn(after, every)} repeat ${times - 1}`, 'speakers');
  }

  /**
   * Writes the sound file `file` into the microphone pipe at real-time pace `times` over, in turns as
   * `playOutput` plays, and silence after the last. Turns of the two that start at once stay in step, so the
   * microphone and the computer's sound can take turns.
   */
  pipe(file, { times = 40, after = 0, every = 10 } = {}) {
    const raw = join(this.dir, `${this.feeders.length}.raw`);
    execFileSync('sox', ['-q', file, ...RAW.split(' '), raw, ...turn(after, every).split(' ')]);
    const writer = new URL('./pipe_writer.mjs', import.meta.url).pathname;
    this.feeders.push(spawn(process.execPath, [writer, this.fifo, raw, String(times)], { stdio: 'ignore', detached: true }));
  }

  async stop() {
    for (const feeder of this.feeders) {
      if (feeder.exitCode !== null) continue;
      try { process.kill(-feeder.pid, 'SIGTERM'); } catch { /* already gone */ }
    }
    if (this.daemon && this.daemon.exitCode === null) {
      const gone = new Promise((resolve) => this.daemon.once('exit', resolve));
      this.daemon.kill('SIGTERM');
      await gone;
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// The sox effects that make a sound one turn of `every` seconds, starting `after` seconds into it.
const turn = (after, every) => `pad ${after} ${every} trim 0 ${every}`;

/**
 * Ends the suite when one of `tools` is missing: under CI (the variable CI is set) as a failure, elsewhere as a
 * skip (77).
 */
export function requireTools(tools) {
  for (const tool of tools) {
    try {
      execFileSync('sh', ['-c', `command -v "$0"`, tool], { stdio: 'ignore' });
    } catch {
      console.log(`${tool} is missing; ${process.env.CI ? 'failing, as CI is set' : 'skipped'}`);
      process.exit(process.env.CI ? 1 : 77);
    }
  }
}
