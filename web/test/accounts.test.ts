import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '@/bridge/bridge';
import { installFakeHost, type FakeHost } from './fake-host';

const shown: string[] = [];
vi.mock('@/foundation/ui/toast', () => ({
  showError: (text: string) => shown.push(text),
  showSuccess: () => undefined,
}));

const { addAccount, goToPersonalWorkspace, switchAccount } = await import('@/foundation/accounts');

let host: FakeHost;
const reload = vi.fn();

beforeEach(() => {
  host = installFakeHost();
  installBridge();
  shown.length = 0;
  reload.mockReset();
  vi.stubGlobal('location', { reload });
});

const sent = () => host.calls.map((c) => [c.cmd, c.args]);

describe('account switching', () => {
  it('switches the workspace of the active account, else the account, then reloads', async () => {
    host.on('switch_workspace', { ok: true, value: null });
    host.on('switch_account', { ok: true, value: null });
    await switchAccount('u1', 'o2', 'u1');
    await switchAccount('u2', 'o3', 'u1');
    expect(sent()).toEqual([
      ['switch_workspace', { organizationId: 'o2' }],
      ['switch_account', { userId: 'u2', organizationId: 'o3' }],
    ]);
    expect(reload).toHaveBeenCalledTimes(2);
  });

  it('shows the switch-failed toast with the failure text and stays', async () => {
    host.on('switch_account', { ok: false, error: { status: 409, message: 'recording', error: 'recording' } });
    await switchAccount('u2', 'o3', 'u1');
    expect(shown).toHaveLength(1);
    expect(shown[0]).toContain('recording');
    expect(shown[0]).not.toContain('{reason}');
    expect(reload).not.toHaveBeenCalled();
  });

  it('begins adding an account with the e-mail or null', async () => {
    host.on('begin_adding_account', { ok: true, value: null });
    await addAccount();
    await addAccount('a@example.com');
    expect(sent()).toEqual([
      ['begin_adding_account', { email: null }],
      ['begin_adding_account', { email: 'a@example.com' }],
    ]);
  });

  it.each([
    ['the only workspace', [{ id: 'w1', kind: 'team' }], 'w1'],
    ['the personal one among several', [{ id: 'w1', kind: 'team' }, { id: 'w2', kind: 'personal' }], 'w2'],
    ['none without a personal one', [{ id: 'w1', kind: 'team' }, { id: 'w3', kind: 'team' }], null],
  ])('goes to %s and reloads', async (_, list, expected) => {
    host.on('workspaces', { ok: true, value: list });
    host.on('switch_workspace', { ok: false, error: 'ignored' });
    await goToPersonalWorkspace();
    const switches = host.calls.filter((c) => c.cmd === 'switch_workspace').map((c) => c.args);
    expect(switches).toEqual(expected ? [{ organizationId: expected }] : []);
    expect(reload).toHaveBeenCalledTimes(1);
    expect(shown).toEqual([]);
  });
});
