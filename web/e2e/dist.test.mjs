// The built pages must pass the host's content security policy as they are:
// no inline scripts or handlers anywhere in them.
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { DIST } from './support/server.mjs';

const PAGES = [
  ['index.html', ''],
  ['panel.html', 'panel'],
  ['prompt.html', 'prompt'],
];

describe('built pages', () => {
  for (const [name, bodyClass] of PAGES) {
    it(`${name} holds no inline script and loads one module entry`, async () => {
      const html = await readFile(join(DIST, name), 'utf8');
      const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
      assert.equal(scripts.length, 1);
      assert.match(scripts[0][1], /type="module"/);
      assert.match(scripts[0][1], /src="\/assets\/(main|panel|prompt)-[\w-]{8}\.js"/);
      assert.equal(scripts[0][2].trim(), '');
      assert.doesNotMatch(html, /<style\b/i);
      assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
      assert.doesNotMatch(html, /javascript:/i);
      assert.match(html, /<html lang="en">/);
      assert.match(html, /<title>Brunq<\/title>/);
      assert.match(html, /<div id="root"><\/div>/);
      const body = html.match(/<body([^>]*)>/)[1];
      assert.equal(body.match(/class="([^"]*)"/)?.[1] ?? '', bodyClass);
    });
  }

  it('names assets with an eight-character content hash and has one style sheet', async () => {
    const files = await readdir(join(DIST, 'assets'));
    assert.deepEqual(files.filter((f) => !/^[\w.-]+-[\w-]{8}\.(js|css|woff2?)$/.test(f)), []);
    assert.equal(files.filter((f) => f.endsWith('.css')).length, 1);
    for (const base of ['main', 'panel', 'prompt', 'styles', 'recording-view', 'en']) {
      assert.ok(files.some((f) => f.startsWith(`${base}-`) && f.endsWith('.js')), base);
    }
  });

  it('holds the integrations\' own icons under plain names, one SVG per slug', async () => {
    const files = await readdir(join(DIST, 'integration-icons'));
    assert.deepEqual(files.sort(), ['google_calendar', 'google_drive', 'notion', 'outlook_calendar', 'slack'].map((s) => `${s}.svg`));
  });

  it('holds none of the pages built only for the suites', async () => {
    const files = (await readdir(join(DIST, 'assets'))).filter((f) => f.endsWith('.js'));
    for (const f of files) {
      const code = await readFile(join(DIST, 'assets', f), 'utf8');
      assert.doesNotMatch(code, /service-probe|preview component failed/, f);
    }
  });

  it('has no code that the policy would refuse to evaluate', async () => {
    const files = (await readdir(join(DIST, 'assets'))).filter((f) => f.endsWith('.js'));
    for (const f of files) {
      const code = await readFile(join(DIST, 'assets', f), 'utf8');
      assert.doesNotMatch(code, /new Function\(|[^\w.$]eval\(/, f);
    }
  });
});
