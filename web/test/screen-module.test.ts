import { describe, expect, it, vi } from 'vitest';
import { ScreenModule } from '@/frame/screen-module';

/** A fetch whose answers are given one by one: a value, or an error to reject with. */
function scripted(...answers: (string | Error)[]) {
  const fetch = vi.fn(() => {
    const answer = answers.shift();
    return answer instanceof Error || answer === undefined
      ? Promise.reject(answer ?? new Error('no answer left'))
      : Promise.resolve(answer);
  });
  return fetch;
}

describe('ScreenModule', () => {
  it('a failed fetch is shown as failed, and the next load fetches again and succeeds', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const fetch = scripted(new Error('Importing a module script failed.'), 'settings');
    const module = new ScreenModule(fetch);
    const seen: string[] = [];
    module.subscribe(() => seen.push(module.getState()));

    await module.load();
    expect(module.getState()).toBe('failed');
    expect(module.value).toBeNull();

    await module.load();
    expect(module.getState()).toBe('ready');
    expect(module.value).toBe('settings');
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(seen).toEqual(['loading', 'failed', 'loading', 'ready']);
  });

  it('loads asked for while a fetch is under way, or after it succeeded, fetch nothing more', async () => {
    const fetch = scripted('meeting');
    const module = new ScreenModule(fetch);
    const first = module.load();
    const second = module.load();
    expect(module.getState()).toBe('loading');
    await Promise.all([first, second]);
    await module.load();
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(module.value).toBe('meeting');
  });
});
