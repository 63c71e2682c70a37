import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '@/bridge/bridge';
import type { UpdateCheck } from '@/bridge/commands';
import { navigate, useLocation } from '@/frame/router';
import { SUPPORT_EMAIL, WEB_SITE } from '@/foundation/config';
import { BrandMark, Button } from '@/foundation/ui';
import { t } from '@/i18n';
import { useAppInfo } from '@/screens/settings/app-info';
import { Card, Row } from '@/screens/settings/parts';

/** How long the copy button says the address was copied. */
export const COPIED_MS = 2_000;

function statusText(check: UpdateCheck | null): string | null {
  switch (check?.result) {
    case 'up_to_date':
      return t('desktop.settings.updates.up_to_date');
    case 'ready':
      return t('desktop.settings.updates.ready', { version: check.version });
    case 'failed':
      return t('desktop.settings.updates.failed');
    default:
      return null;
  }
}

export function AboutCard() {
  const info = useAppInfo();
  const { search } = useLocation();
  const [checking, setChecking] = useState(false);
  const [status, setStatus] = useState<UpdateCheck | null>(null);
  const gone = useRef(false);
  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  const check = useCallback(() => {
    setStatus(null);
    setChecking(true);
    invoke('check_for_updates').then(
      (answer) => answer,
      (): UpdateCheck => ({ result: 'failed' }),
    ).then((answer) => {
      if (gone.current) return;
      setStatus(answer ?? { result: 'failed' });
      setChecking(false);
    });
  }, []);

  // The tray's update item opens this page with "check=1" in the query.
  const wanted = search.includes('check=1');
  useEffect(() => {
    if (!wanted) return;
    let cancelled = false;
    queueMicrotask(() => {
      if (!cancelled) check();
    });
    return () => {
      cancelled = true;
    };
  }, [wanted, search, check]);

  const text = statusText(status);
  return (
    <Card anchor="about" title={t('desktop.settings.about.title')}>
      <Row>
        <div className="flex items-center gap-3">
          <BrandMark size={32} />
          <div className="flex flex-col">
            <span className="text-[13px] font-semibold">Brunq</span>
            <span className="text-xs text-muted-foreground select-text" data-testid="app-version">
              {t('desktop.settings.about.version', { version: info?.version ?? '' })}
            </span>
          </div>
          <Button kind="secondary" size="compact" className="ml-auto" disabled={checking} onClick={check}>
            {t('desktop.settings.updates.check')}
          </Button>
        </div>
        {text !== null ? <p role="status" className="text-xs text-muted-foreground">{text}</p> : null}
      </Row>
      <Row>
        <div className="flex gap-4">
          <Button kind="link" size="compact" onClick={() => navigate(WEB_SITE.privacy)}>{t('desktop.settings.help.privacy')}</Button>
          <Button kind="link" size="compact" onClick={() => navigate(WEB_SITE.terms)}>{t('desktop.settings.help.terms')}</Button>
        </div>
      </Row>
    </Card>
  );
}

export function HelpCard() {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = () => {
    navigator.clipboard?.writeText(SUPPORT_EMAIL).then(() => setCopied(true), () => undefined);
  };
  return (
    <Card title={t('desktop.settings.help.support')}>
      <Row
        title={t('desktop.settings.help.center')}
        detail={t('desktop.settings.help.center_detail')}
        control={<Button kind="secondary" size="compact" onClick={() => navigate(WEB_SITE.help)}>{t('desktop.settings.help.open')}</Button>}
      />
      <Row
        title={t('desktop.settings.help.contact')}
        detail={<span className="select-text">{SUPPORT_EMAIL}</span>}
        control={(
          <Button kind="secondary" size="compact" onClick={copy}>
            {copied ? t('desktop.settings.help.copied') : t('desktop.settings.help.copy_email')}
          </Button>
        )}
      />
      <div id="settings-anchor-export">
        <Row title={t('desktop.settings.help.export')} detail={t('desktop.settings.help.export_detail')} />
      </div>
    </Card>
  );
}
