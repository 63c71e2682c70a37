import { ChevronDownIcon } from 'lucide-react';
import { useState } from 'react';
import { toast } from 'sonner';
import { capture } from '@/foundation/analytics';
import {
  Button, DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger,
} from '@/foundation/ui';
import { navigate } from '@/frame/router';
import { useT, type Lookup } from '@/i18n';
import { post, servicePath } from '@/service';
import { useConnectIntegration } from './connect';
import { actionOf, followAction, useDocumentDestinations, useReloadDocumentTargets, type DocumentChoice } from './hooks';
import { exportDestination, usableFix, type FixAction } from './model';

export type DocumentBody = { title: string; markdown: string } | { meeting_id: string; time_zone: string };

/**
 * Saves a document at a destination: a loading toast, the POST, up to 30
 * progress reads (failed reads skipped), a reload of the destination lists,
 * then the toast's final text.
 */
export async function saveToDocument(
  t: Lookup, destination: DocumentChoice, body: DocumentBody, reloadTargets: () => void,
): Promise<void> {
  const name = destination.title;
  const id = toast.loading(t('web.integrations.document.saving', { name }));
  let action;
  try {
    action = actionOf(await post(servicePath`/integrations/connections/${destination.id}/documents`, body));
  } catch {
    toast.dismiss(id);
    return;
  }
  if (!action) {
    toast.dismiss(id);
    return;
  }
  const last = await followAction(action);
  if (last.status !== 'pending') reloadTargets();
  if ('meeting_id' in body && last.status !== 'failed') {
    const where = exportDestination(destination.integration_slug);
    if (where) capture('notes_exported', { destination: where });
  }
  if (last.status === 'sent') {
    const url = last.url;
    toast.success(t('web.integrations.document.saved', { name }), {
      id,
      action: url ? { label: t('web.integrations.document.open'), onClick: () => void window.open(url, '_blank') } : undefined,
    });
  } else if (last.status === 'failed') {
    toast.error(last.failure_message || t('web.integrations.document.failed', { name }), { id });
  } else {
    toast.message(t('web.integrations.document.still_saving', { folder: last.target ?? '' }), { id });
  }
}

function useRunFix() {
  const connect = useConnectIntegration();
  return (fix: FixAction) => {
    if (fix.kind === 'open_integrations') navigate('/settings/integrations');
    else if (fix.integration_slug) void connect(fix.integration_slug, fix.connection_id ?? null);
  };
}

function FixButton({ fix }: { fix: FixAction | null | undefined }) {
  const run = useRunFix();
  if (!usableFix(fix)) return null;
  return <Button kind="secondary" size="dense" onClick={() => run(fix)}>{fix.label}</Button>;
}

/** The destinations a document can be saved to, with their fix actions. */
export function DocumentDestinationButtons({ destination, body, disabled = false }: {
  destination?: string | null;
  body: () => DocumentBody;
  disabled?: boolean;
}) {
  const t = useT();
  const { targets } = useDocumentDestinations(destination);
  const reload = useReloadDocumentTargets();
  const runFix = useRunFix();
  const [saving, setSaving] = useState(false);
  if (!targets) return null;
  const save = (choice: DocumentChoice) => {
    setSaving(true);
    void saveToDocument(t, choice, body(), reload).finally(() => setSaving(false));
  };
  disabled ||= saving;
  const { choices } = targets;
  if (choices.length === 0) {
    return (
      <div className="flex flex-wrap items-center gap-2 text-[13px]" data-testid="document-destinations">
        <FixButton fix={targets.empty?.action} />
        {targets.empty?.message ? <span className="text-muted-foreground">{targets.empty.message}</span> : null}
      </div>
    );
  }
  if (choices.length === 1) {
    const only = choices[0]!;
    return (
      <div className="flex flex-wrap items-center gap-2 text-[13px]" data-testid="document-destinations">
        <Button size="compact" disabled={!only.available || disabled} onClick={() => save(only)}>
          {t('web.ask.draft.save_to', { name: only.title })}
        </Button>
        {only.available ? null : (
          <>
            <FixButton fix={only.action} />
            {only.message ? <span className="text-muted-foreground">{only.message}</span> : null}
          </>
        )}
      </div>
    );
  }
  return (
    <div data-testid="document-destinations">
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <Button size="compact" disabled={disabled}>{t('web.ask.draft.save_to_choose')}<ChevronDownIcon /></Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent>
          {choices.map((c) => {
            const fix = c.available ? null : c.action;
            return (
              <DropdownMenuItem key={c.id} disabled={!c.available && !usableFix(fix)}
                onSelect={() => (c.available ? save(c) : usableFix(fix) ? runFix(fix) : undefined)}>
                <span className="flex flex-col">
                  <span>{c.title}</span>
                  {c.detail ? <span className="text-xs text-muted-foreground">{c.detail}</span> : null}
                  {!c.available && c.message ? <span className="text-xs text-muted-foreground">{c.message}</span> : null}
                  {usableFix(fix) && fix.label ? <span className="text-xs text-accent">{fix.label}</span> : null}
                </span>
              </DropdownMenuItem>
            );
          })}
        </DropdownMenuContent>
      </DropdownMenu>
    </div>
  );
}
