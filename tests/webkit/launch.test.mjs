// Launches of the real program while it starts: a link given to the program when no copy runs opens once its
// window is up, and a second launch with a link 0, 50, 100 and 300 ms after the first hands its link over and
// ends with 0 while the running copy shows the linked page. Each step reports how far the first copy had come
// when the second launch reached it.
//   node launch.test.mjs <brunq> <folder for failure logs>
import assert from 'node:assert/strict';
import { homeRoutes } from '../../web/e2e/support/service.mjs';
import { Program, stateRoute } from './program.mjs';
import { freePort } from './webdriver.mjs';

const [brunq, folder] = process.argv.slice(2);
const LINK = 'io.brunq.desktop://settings/general';
const USER = { id: 'user-1', email: 'ada@example.com', first_name: 'Ada', last_name: 'L', email_verified_at: '2026-01-01T00:00:00Z' };
// Where the link leads.
const inGeneralSettings = () => document.querySelector('[data-testid=settings-page][data-category=general]') !== null;
// The start-up milestones, the single-instance socket's lines and a launch's wait for the running copy, for the
// report of where each launch landed.
const LOG = 'info,brunq_desktop_lib=debug';

const program = new Program(brunq, folder, { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', BRUNQ_LOG: LOG });

// The copies a step started; the next step (or the end) ends those still running, so that a failed step keeps its
// screenshot and leaves no copy for the next launch to hand over to.
let copies = [];
async function endCopies() {
  await program.stop();
  for (const copy of copies) {
    if (copy.child.exitCode === null && copy.child.signalCode === null) copy.child.kill('SIGTERM');
    await copy.exited;
  }
  copies = [];
}

/** The last start-up milestone the running copy logged before it held the handed-over launch, or null. */
function landedAfter(output) {
  let last = 'before any start-up milestone';
  for (const line of output.split('\n')) {
    const at = line.lastIndexOf('startup: ');
    if (at >= 0) last = line.slice(at + 'startup: '.length);
    if (line.includes('a launch arrived during start-up; held')) return last;
  }
  return null;
}

await program.run(async () => {
  const service = await program.service({ signedIn: true });
  await service.routes([
    stateRoute(USER, { 'meetings.view': true }),
    { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } },
    ...homeRoutes(),
  ]);
  program.preferences({ setup_reviewed: true });

  await program.step('a link that starts the program opens once its window is up', async () => {
    const driver = await program.start([LINK]);
    await driver.waitFor('the general settings', inGeneralSettings);
  });

  for (const offset of [0, 50, 100, 300]) {
    await program.step(`a second launch ${offset} ms after the first hands its link over`, async () => {
      await endCopies();
      // Both processes are made first and their programs released: nothing but the offset lies between the starts.
      const first = program.launch([], `127.0.0.1:${await freePort()}`, {}, { held: true });
      const second = program.launch([LINK], `127.0.0.1:${await freePort()}`, {}, { held: true });
      copies = [first, second];
      first.release();
      const from = performance.now();
      if (offset > 0) await new Promise((resolve) => { setTimeout(resolve, offset); });
      const gap = performance.now() - from;
      second.release();
      // One copy hands its launch to the other and ends with 0 (at 0 ms either may take the library first).
      const ended = await Promise.race([
        first.exited.then((status) => ({ copy: first, status })),
        second.exited.then((status) => ({ copy: second, status })),
        new Promise((resolve) => { setTimeout(resolve, 60_000, null); }),
      ]);
      assert.ok(ended, 'neither launch ended within 60 s');
      assert.equal(ended.status, 0, `the launch that ended said: ${ended.copy.output()}`);
      const running = ended.copy === first ? second : first;
      assert.ok(running.child.exitCode === null && running.child.signalCode === null,
        `the other copy ended too: ${running.output()}`);
      const driver = await program.attach(running);
      await driver.waitFor('the general settings', inGeneralSettings);
      const where = landedAfter(running.output());
      const waited = ended.copy.output().includes('may still answer on');
      console.log(`started ${gap.toFixed(1)} ms after the first; the ${ended.copy === second ? 'second' : 'first'} `
        + `handed over${waited ? ' after waiting for the other to listen' : ''}; `
        + `${where ? `it arrived during start-up, after "${where}"` : 'it arrived once the host was up'}`);
    });
  }
  await endCopies();
});
