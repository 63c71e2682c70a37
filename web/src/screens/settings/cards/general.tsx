import { CheckIcon } from 'lucide-react';
import { useEffect, useId, useState } from 'react';
import { invoke } from '@/bridge/bridge';
import type { AppearanceSetting, PanelCorner, ShortcutsInfo } from '@/bridge/commands';
import { capture } from '@/foundation/analytics';
import { cn } from '@/foundation/cn';
import { showError, showSuccess } from '@/foundation/ui';
import { followAccountLanguage, languageName, LANGUAGES, sortByName, t, useT } from '@/i18n';
import { patch, unanswered, useCached } from '@/service';
import { reloadInPlace } from '@/frame/router';
import { errorText, useAppInfo, useScreenshotsOffered } from '@/screens/settings/app-info';
import { Card, Row, SwitchRow, UnansweredCard } from '@/screens/settings/parts';
import { usePreferenceBinding } from '@/screens/settings/preferences';

const APPEARANCES: readonly AppearanceSetting[] = ['system', 'light', 'dark'];

function Preview({ look }: { look: 'light' | 'dark' }) {
  const light = look === 'light';
  return (
    <span className={cn('flex h-full flex-1 flex-col gap-1 p-1.5', light ? 'bg-white' : 'bg-[#15161c]')}>
      <span className={cn('h-1.5 w-2/3 rounded-sm', light ? 'bg-[#dfe1e8]' : 'bg-[#343744]')} />
      <span className={cn('h-1.5 w-1/2 rounded-sm', light ? 'bg-[#f2f3f6]' : 'bg-[#23252e]')} />
    </span>
  );
}

export function AppearanceCard() {
  const { shown, loaded, update } = usePreferenceBinding();
  const name = useId();
  return (
    <Card anchor="appearance" title={t('desktop.settings.appearance.title')}>
      <div role="radiogroup" aria-label={t('desktop.settings.appearance.title')} className="grid grid-cols-3 gap-3 p-4">
        {APPEARANCES.map((choice) => {
          const chosen = shown.appearance === choice;
          return (
            <label key={choice} className={cn('flex cursor-pointer flex-col gap-1.5 text-[13px]', !loaded && 'cursor-default opacity-60')}>
              <input
                type="radio"
                name={name}
                value={choice}
                className="sr-only"
                checked={chosen}
                disabled={!loaded}
                onChange={() => update({ appearance: choice })}
              />
              <span className={cn('relative flex h-16 overflow-hidden rounded-lg border',
                chosen ? 'border-accent ring-2 ring-ring' : 'border-border')}>
                {choice === 'system' ? <><Preview look="light" /><Preview look="dark" /></> : <Preview look={choice} />}
                {chosen ? (
                  <span className="absolute right-1 bottom-1 rounded-full bg-accent p-0.5 text-accent-foreground">
                    <CheckIcon className="size-3" />
                  </span>
                ) : null}
              </span>
              {t(`desktop.settings.appearance.${choice}`)}
            </label>
          );
        })}
      </div>
    </Card>
  );
}

const AUTOMATIC = 'automatic';

/** The account's language on the service; the shown language follows it. */
export function LanguageCard() {
  const tw = useT();
  const { data, error, mutate } = useCached<{ data?: { locale?: string | null } }>('/account');
  const [saving, setSaving] = useState(false);
  if (unanswered({ data, error })) return <UnansweredCard anchor="language" title={tw('web.account.language.title')} onRetry={() => void mutate()} />;
  if (data === undefined) return null;
  const locale = data?.data?.locale ?? null;
  const selected = locale ?? AUTOMATIC;
  const tags = LANGUAGES.includes(locale as (typeof LANGUAGES)[number]) || locale === null ? [...LANGUAGES] : [...LANGUAGES, locale];
  const options = sortByName(tags, languageName);

  const choose = async (value: string) => {
    if (value === selected || saving) return;
    const next = value === AUTOMATIC ? null : value;
    setSaving(true);
    try {
      await patch('/account', { locale: next });
    } catch {
      showError(tw('web.account.language.save_failed'));
      setSaving(false);
      return;
    }
    capture('language_changed', { from: locale ?? AUTOMATIC, to: next ?? AUTOMATIC });
    let reload = false;
    try {
      reload = await followAccountLanguage(next, { sinceStart: false });
    } catch {
      // The account holds the choice; the computer keeps its former one.
    }
    if (reload) {
      reloadInPlace();
      return;
    }
    showSuccess(tw('web.account.language.saved'));
    await mutate().catch(() => undefined);
    setSaving(false);
  };

  return (
    <Card anchor="language" title={tw('web.account.language.title')}>
      <Row
        detail={tw('web.account.language.description')}
        control={(
          <select
            aria-label={tw('web.account.language.title')}
            data-testid="account-language"
            value={selected}
            disabled={saving}
            onChange={(e) => void choose(e.target.value)}
            className="h-9 rounded-lg border border-border bg-surface px-2 text-[13px] text-foreground"
          >
            <option value={AUTOMATIC}>{tw('web.account.language.automatic')}</option>
            {options.map((tag) => <option key={tag} value={tag}>{languageName(tag)}</option>)}
          </select>
        )}
      />
    </Card>
  );
}

/** Start at login: the switch follows the host's answers; a refusal puts it back and says why. */
export function StartupCard() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    invoke('login_item_enabled').then((on) => !gone && setEnabled(on === true), () => !gone && setEnabled(false));
    return () => {
      gone = true;
    };
  }, []);
  const change = (on: boolean) => {
    const before = enabled;
    setEnabled(on);
    invoke('set_login_item', { enabled: on }).then(
      (state) => {
        setEnabled(state === true);
        setError(null);
      },
      (e: unknown) => {
        setEnabled(before);
        setError(errorText(e, t('desktop.error.generic')));
      },
    );
  };
  return (
    <Card anchor="startup" title={t('desktop.settings.startup.title')}>
      <SwitchRow
        title={t('desktop.settings.login.title')}
        detail={t('desktop.settings.login.detail')}
        checked={enabled === true}
        disabled={enabled === null}
        onChange={change}
      >
        {error !== null ? <p role="alert" className="text-xs text-danger">{error}</p> : null}
      </SwitchRow>
    </Card>
  );
}

const CORNERS: readonly PanelCorner[] = ['top_left', 'top_right', 'bottom_left', 'bottom_right'];

function CornerPicture({ corner, disabled, onChoose }: { corner: PanelCorner; disabled: boolean; onChoose: (c: PanelCorner) => void }) {
  return (
    <div className="relative grid h-20 w-32 shrink-0 grid-cols-2 grid-rows-2 rounded-md border border-border bg-muted" aria-hidden="true">
      {CORNERS.map((c) => (
        <button
          key={c}
          type="button"
          tabIndex={-1}
          disabled={disabled}
          data-corner={c}
          onClick={() => onChoose(c)}
          className={cn('flex cursor-pointer p-1.5', c.startsWith('top') ? 'items-start' : 'items-end',
            c.endsWith('left') ? 'justify-start' : 'justify-end')}
        >
          <span className={cn('h-2 w-8 rounded-sm', c === corner ? 'bg-accent' : 'border border-dashed border-border')} />
        </button>
      ))}
    </div>
  );
}

const SHORTCUTS: readonly [keys: string, label: string][] = [
  ['\\', 'desktop.settings.panel.shortcut_toggle'],
  ['← ↑ → ↓', 'desktop.settings.panel.shortcut_move'],
  ['P', 'desktop.settings.panel.shortcut_pause'],
  ['S', 'desktop.settings.panel.shortcut_screenshot'],
  ['A', 'desktop.panel.ask.answer_last_question'],
];

// Each command-line action's label: the key's row, with the direction for the four moves.
const ACTION_LABELS: Record<string, [label: string, suffix?: string]> = {
  'toggle-panel': ['desktop.settings.panel.shortcut_toggle'],
  'panel-left': ['desktop.settings.panel.shortcut_move', '←'],
  'panel-right': ['desktop.settings.panel.shortcut_move', '→'],
  'panel-up': ['desktop.settings.panel.shortcut_move', '↑'],
  'panel-down': ['desktop.settings.panel.shortcut_move', '↓'],
  pause: ['desktop.settings.panel.shortcut_pause'],
  screenshot: ['desktop.settings.panel.shortcut_screenshot'],
  answer: ['desktop.panel.ask.answer_last_question'],
};

const KEYS_DETAIL: Record<ShortcutsInfo['keys'], string> = {
  anywhere: 'desktop.settings.panel.shortcuts_detail',
  portal: 'desktop.settings.panel.shortcuts_portal',
  focused_window: 'desktop.settings.panel.shortcuts_focused',
  none: 'desktop.settings.panel.shortcuts_commands',
};

function ActionCommands({ shortcuts, on }: { shortcuts: ShortcutsInfo; on: boolean }) {
  return (
    <div data-testid="shortcut-commands" className={cn('flex flex-col gap-1.5', !on && 'opacity-45')}>
      <p className="text-xs font-medium text-muted-foreground">{t('desktop.settings.panel.commands_title')}</p>
      <ul className="flex flex-col gap-1.5">
        {shortcuts.commands.map(({ action, command }) => {
          const [label, suffix] = ACTION_LABELS[action] ?? [null];
          return (
            <li key={action} className="flex flex-col gap-0.5 text-[13px]">
              <span>{label !== null ? t(label) : action}{suffix !== undefined ? ` ${suffix}` : ''}</span>
              <code className="select-all break-all rounded border border-border bg-muted px-1.5 font-mono text-[11px]">{command}</code>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

export function PanelCard() {
  const { shown, loaded, update } = usePreferenceBinding();
  const info = useAppInfo();
  const screenshots = useScreenshotsOffered();
  const name = useId();
  // Keeping the panel out of screen capture exists only where the system offers capture protection.
  const protection = info?.os === 'windows';
  // Where the desktop places floating windows by its own rules, a corner would change nothing: that is said instead.
  const placeable = info?.window_placement !== false;
  const choose = (corner: PanelCorner) => update({ panel_corner: corner });
  // Until app_info answers, and on a build that does not say, the keys are taken to work anywhere.
  const keys = info?.shortcuts?.keys ?? 'anywhere';
  return (
    <Card anchor="shortcuts" title={t('desktop.settings.panel.title')}>
      <Row title={t('desktop.settings.panel.corner')}
        detail={t(placeable ? 'desktop.settings.panel.corner_detail' : 'desktop.settings.panel.corner_by_desktop')}>
        {placeable ? (
        <div className="flex flex-wrap items-center gap-6">
          <CornerPicture corner={shown.panel_corner} disabled={!loaded} onChoose={choose} />
          <div role="radiogroup" aria-label={t('desktop.settings.panel.corner')} className="grid grid-cols-2 gap-x-6 gap-y-1.5">
            {CORNERS.map((c) => (
              <label key={c} className="flex items-center gap-2 text-[13px]">
                <input type="radio" name={name} value={c} checked={shown.panel_corner === c} disabled={!loaded}
                  onChange={() => choose(c)} className="accent-accent" />
                {t(`desktop.settings.panel.${c}`)}
              </label>
            ))}
          </div>
        </div>
        ) : null}
      </Row>
      {protection ? (
        <SwitchRow
          title={t('desktop.settings.panel.hide_in_shares')}
          detail={t('desktop.settings.panel.hide_in_shares_detail')}
          checked={shown.panel_hidden_from_share}
          disabled={!loaded}
          onChange={(on) => update({ panel_hidden_from_share: on })}
        />
      ) : null}
      <SwitchRow
        title={t('desktop.settings.panel.shortcuts')}
        detail={t(KEYS_DETAIL[keys])}
        checked={shown.panel_shortcuts}
        disabled={!loaded}
        onChange={(on) => update({ panel_shortcuts: on })}
      >
        {keys !== 'none' ? <ul data-testid="shortcut-list" data-keys={keys} className={cn('flex flex-col gap-1.5', !shown.panel_shortcuts && 'opacity-45')}>
          {SHORTCUTS.filter(([, label]) => screenshots || label !== 'desktop.settings.panel.shortcut_screenshot').map(([key, label]) => (
            <li key={label} className="flex items-center justify-between gap-4 text-[13px]">
              <span>{t(label)}</span>
              <span className="flex gap-1">
                {[t('desktop.settings.keys.ctrl'), 'Alt', 'Shift', key].map((k) => (
                  <kbd key={k} className="rounded border border-border bg-muted px-1.5 font-mono text-[11px]">{k}</kbd>
                ))}
              </span>
            </li>
          ))}
        </ul> : null}
        {info?.shortcuts !== undefined ? <ActionCommands shortcuts={info.shortcuts} on={shown.panel_shortcuts} /> : null}
      </SwitchRow>
    </Card>
  );
}
