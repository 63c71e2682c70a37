import { useId, useState } from 'react';
import { failureText } from '@/foundation/errors';
import { showError } from '@/foundation/ui/toast';
import { languageName, LANGUAGES, rememberedChoice, rememberLanguage, sortByName, t, useT } from '@/i18n';

const AUTOMATIC = '';

/** Picks the remembered language; the page reloads into the new one. */
export function LanguagePicker() {
  const tw = useT();
  const id = useId();
  const [choice, setChoice] = useState(rememberedChoice() ?? AUTOMATIC);
  const languages = sortByName(LANGUAGES, languageName);

  const change = async (value: string) => {
    setChoice(value);
    try {
      await rememberLanguage(value === AUTOMATIC ? null : value);
      globalThis.location.reload();
    } catch (e) {
      setChoice(rememberedChoice() ?? AUTOMATIC);
      showError(failureText(e));
    }
  };

  return (
    <label htmlFor={id} className="flex items-center gap-3 text-[13px]">
      <span>{t('desktop.settings.anchor.language')}</span>
      <select
        id={id}
        data-testid="language"
        value={choice}
        onChange={(e) => void change(e.target.value)}
        className="h-9 rounded-lg border border-border bg-surface px-2 text-foreground"
      >
        <option value={AUTOMATIC}>{tw('web.account.language.automatic')}</option>
        {languages.map((tag) => (
          <option key={tag} value={tag}>{languageName(tag)}</option>
        ))}
      </select>
    </label>
  );
}
