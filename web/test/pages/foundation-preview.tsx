import { XIcon } from 'lucide-react';
import { useState } from 'react';
import { invoke } from '@/bridge/bridge';
import { failureText } from '@/foundation/errors';
import {
  BrandMark, Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle, DialogTrigger,
  DropdownMenu, DropdownMenuCheckboxItem, DropdownMenuContent, DropdownMenuItem, DropdownMenuSeparator,
  DropdownMenuSub, DropdownMenuSubContent, DropdownMenuSubTrigger, DropdownMenuTrigger, Input, Popover,
  PopoverContent, PopoverTrigger, showError, showSuccess, Switch, TextArea, Tooltip,
} from '@/foundation/ui';
import { shownLanguage, t, useT } from '@/i18n';
import { LanguagePicker } from '@/pages/shared/language-picker';
import { ServiceProbe } from './service-probe';

function Faulty(): never {
  throw new Error('preview component failed');
}

/** Every foundation piece once, at "/preview" of the page suites' own build of the main window. */
export function FoundationPreview() {
  const tw = useT();
  const [note, setNote] = useState('');
  const [checked, setChecked] = useState(true);
  const [broken, setBroken] = useState(false);

  const checkForUpdates = () => {
    invoke('check_for_updates').then(
      () => showSuccess(t('desktop.settings.updates.up_to_date')),
      (e) => showError(failureText(e)),
    );
  };

  return (
    <main className="mx-auto flex max-w-3xl flex-col gap-6 p-8" data-testid="preview" data-language={shownLanguage()}>
      <header className="flex items-center gap-3">
        <BrandMark title="Brunq" />
        <h1 className="text-lg font-semibold">{t('desktop.home.start')}</h1>
      </header>

      <section className="flex flex-wrap items-center gap-2">
        <Button>{tw('common.save')}</Button>
        <Button kind="secondary">{tw('common.cancel')}</Button>
        <Button kind="quiet" size="compact">{tw('common.edit')}</Button>
        <Button kind="link">{tw('common.copy')}</Button>
        <Button kind="destructive" size="compact">{tw('common.delete')}</Button>
        <Button kind="destructive-quiet" size="dense">{tw('common.remove')}</Button>
        <Button kind="primary" disabled>{tw('common.saving')}</Button>
        <Tooltip content={t('common.close')}>
          <Button kind="secondary" shape="circle" size="compact" aria-label={t('common.close')}>
            <XIcon />
          </Button>
        </Tooltip>
      </section>

      <section className="flex flex-col gap-3">
        <Input placeholder={t('desktop.search.placeholder')} />
        <TextArea value={note} onChange={(e) => setNote(e.target.value)} placeholder={t('desktop.recording.write_note')} />
        <label className="flex items-center gap-2 text-[13px]">
          <Switch checked={checked} onCheckedChange={setChecked} />
          {t('desktop.settings.audio.record_every')}
        </label>
        <LanguagePicker />
      </section>

      <section className="flex flex-wrap items-center gap-2">
        <Dialog>
          <DialogTrigger asChild>
            <Button kind="secondary" size="compact">{tw('common.continue')}</Button>
          </DialogTrigger>
          <DialogContent>
            <DialogTitle>{t('desktop.update.ready')}</DialogTitle>
            <DialogDescription>{t('desktop.update.body')}</DialogDescription>
            <DialogFooter>
              <Button kind="primary" size="compact">{t('desktop.update.install')}</Button>
            </DialogFooter>
          </DialogContent>
        </Dialog>
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <Button kind="secondary" size="compact">{t('desktop.settings.title')}</Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent>
            <DropdownMenuItem>{t('desktop.settings.accounts.add')}</DropdownMenuItem>
            <DropdownMenuCheckboxItem checked={checked} onCheckedChange={setChecked}>
              {t('desktop.settings.ask.include_screen')}
            </DropdownMenuCheckboxItem>
            <DropdownMenuSub>
              <DropdownMenuSubTrigger>{t('desktop.settings.appearance.title')}</DropdownMenuSubTrigger>
              <DropdownMenuSubContent>
                <DropdownMenuItem>{t('desktop.settings.appearance.system')}</DropdownMenuItem>
                <DropdownMenuItem>{t('desktop.settings.appearance.light')}</DropdownMenuItem>
                <DropdownMenuItem>{t('desktop.settings.appearance.dark')}</DropdownMenuItem>
              </DropdownMenuSubContent>
            </DropdownMenuSub>
            <DropdownMenuSeparator />
            <DropdownMenuItem variant="destructive">{t('desktop.settings.accounts.sign_out')}</DropdownMenuItem>
          </DropdownMenuContent>
        </DropdownMenu>
        <Popover>
          <PopoverTrigger asChild>
            <Button kind="quiet" size="compact">{t('desktop.settings.about.title')}</Button>
          </PopoverTrigger>
          <PopoverContent>{t('desktop.settings.about.version', { version: '0.3.0' })}</PopoverContent>
        </Popover>
      </section>

      <section className="flex flex-wrap items-center gap-2">
        <Button kind="secondary" size="compact" data-testid="check-updates" onClick={checkForUpdates}>
          {t('desktop.settings.updates.check')}
        </Button>
        <Button kind="quiet" size="compact" data-testid="throw" onClick={() => setBroken(true)}>
          {tw('common.try_again')}
        </Button>
        {broken ? <Faulty /> : null}
      </section>

      <ServiceProbe />
    </main>
  );
}
