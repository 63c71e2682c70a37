import {
  BookOpenIcon, FileTextIcon, GlobeIcon, HardDriveIcon, ListChecksIcon, RefreshCwIcon, Trash2Icon, TypeIcon, UsersIcon,
} from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { showConfirm } from '@/frame/confirm';
import { PermissionGate, usePermissions } from '@/frame/permissions';
import { cn } from '@/foundation/cn';
import {
  Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle, Input, showError, showSuccess, TextArea,
} from '@/foundation/ui';
import { useT } from '@/i18n';
import {
  OptionPicker, useConnectIntegration, useIntegrations, type PickerOption,
} from '@/features/integrations';
import { delete as del, post, put, ReadFailed, RequestFailure, servicePath, unanswered, useCached } from '@/service';
import { relativeTime } from '@/pages/shared/format';
import { EmptyState, FormField, PageHeader, SkeletonRows, TabBar } from '@/pages/shared/pieces';
import {
  FEATURES_KEY, integrationAvailable, itemsLine, listedIntegrations, listedSources, pickerConnection, shownKind,
  SOURCES_KEY, SOURCES_POLL_MS, sourcePayload, statusStyle, summaryLine, termPayload, TERMS_KEY,
  type AddKind, type Availability, type GlossaryTerm, type KnowledgeSource, type ListedIntegration,
} from './model';

type Tab = 'sources' | 'glossary';

const FILE_TYPES = '.pdf,.docx,.md,.markdown,.txt,.csv,.html';

const KIND_ICONS: Record<string, ReactNode> = {
  file: <FileTextIcon />, website: <GlobeIcon />, text: <TypeIcon />, meetings: <UsersIcon />,
  google_drive: <HardDriveIcon />, notion: <BookOpenIcon />,
};

function useFeatures() {
  const read = useCached<{ data?: Record<string, Availability | undefined> }>(FEATURES_KEY);
  return read.data?.data ?? null;
}

function useListed(): ListedIntegration[] {
  const { integrations } = useIntegrations();
  return listedIntegrations((integrations ?? []) as ListedIntegration[]);
}

function StatusBadge({ status }: { status: string }) {
  const t = useT();
  const style = statusStyle(status);
  return (
    <span data-style={style} className={cn('rounded-full px-2 py-0.5 text-[11px] font-medium', {
      'bg-green-100 text-green-800 dark:bg-green-950 dark:text-green-300': style === 'ready',
      'border border-amber-500 text-amber-700 dark:text-amber-300': style === 'warning',
      'bg-danger/10 text-danger': style === 'error',
      'bg-muted text-muted-foreground': style === 'busy',
    })}>{t(`web.knowledge.status.${status}`)}</span>
  );
}

/** The pages of a connected tool to pick from, loaded again on a change of tool, source, connection or reconnect. */
function PagePicker({ integration, connectionId, value, onChange }: {
  integration: ListedIntegration; connectionId: string; value: PickerOption[]; onChange: (v: PickerOption[]) => void;
}) {
  const t = useT();
  const connect = useConnectIntegration();
  const [reconnects, setReconnects] = useState(0);
  const picker = integration.settings!.knowledge_picker!;
  const reloadKey = `${integration.slug}|${picker.option_source}|${connectionId}|${reconnects}`;
  return (
    <div className="flex flex-col gap-2" data-testid="page-picker">
      <OptionPicker path={servicePath`/integrations/connections/${connectionId}/options/${picker.option_source}`}
        value={value} onChange={onChange} multiple defaultOpen reloadKey={reloadKey} />
      <p className="text-xs text-muted-foreground">
        {t(picker.share_more_by_reconnecting ? 'web.knowledge.add.listed_more_pages' : 'web.knowledge.add.listed_more_pages_in_app', { name: integration.name })}
      </p>
      {picker.share_more_by_reconnecting ? (
        <Button kind="link" size="dense" className="self-start"
          onClick={() => void connect(integration.slug, connectionId, () => setReconnects((n) => n + 1))}>
          {t('web.knowledge.add.share_more_pages')}
        </Button>
      ) : null}
    </div>
  );
}

const toOptions = (items: readonly { id: string; name: string }[] | null | undefined): PickerOption[] =>
  (items ?? []).map((i) => ({ id: i.id, label: i.name }));
const toItems = (options: readonly PickerOption[]) => options.map((o) => ({ id: o.id, name: o.label }));

function KindCard({ checked, disabled, label, hint, onChoose }: {
  checked: boolean; disabled: boolean; label: string; hint: ReactNode; onChoose: () => void;
}) {
  return (
    <label className={cn('flex cursor-pointer items-start gap-2 rounded-lg border p-2 text-[13px]',
      checked ? 'border-accent' : 'border-border', disabled && 'cursor-not-allowed opacity-60')}>
      <input type="radio" name="knowledge-kind" className="mt-1" checked={checked} disabled={disabled} onChange={onChoose} />
      <span className="flex flex-col">
        <span className="font-medium">{label}</span>
        <span className="text-xs text-muted-foreground">{hint}</span>
      </span>
    </label>
  );
}

function AddSourceDialog({ open, onOpenChange, sources, reload }: {
  open: boolean; onOpenChange: (open: boolean) => void; sources: readonly KnowledgeSource[]; reload: () => void;
}) {
  const t = useT();
  const { integrations } = useIntegrations();
  const listed = listedIntegrations((integrations ?? []) as ListedIntegration[]);
  const features = useFeatures();
  const connect = useConnectIntegration();
  const [kind, setKind] = useState<AddKind>('file');
  const [name, setName] = useState('');
  const [url, setUrl] = useState('');
  const [text, setText] = useState('');
  const [file, setFile] = useState<File | null>(null);
  const [pages, setPages] = useState<PickerOption[]>([]);
  const [busy, setBusy] = useState(false);
  const meetingsInUse = sources.some((s) => s.kind === 'meetings');
  const chosenListed = kind.startsWith('listed:') ? listed.find((i) => `listed:${i.slug}` === kind) ?? null : null;
  const connection = chosenListed ? pickerConnection(chosenListed) : null;
  const drive = ((integrations ?? []) as ListedIntegration[]).find((i) => i.slug === 'google_drive') ?? null;
  const notice = drive && !integrationAvailable(drive) ? drive.availability?.message
    : features?.integrations?.available === false ? features.integrations.message : null;

  const choose = (next: AddKind) => {
    setKind(next);
    setPages([]);
  };
  const ready = kind === 'file' ? file !== null
    : kind === 'website' ? url.trim() !== ''
      : kind === 'text' ? text.trim() !== ''
        : kind === 'meetings' ? true
          : Boolean(chosenListed && integrationAvailable(chosenListed) && connection?.active && pages.length > 0);

  const send = async () => {
    if (chosenListed) {
      const body: Record<string, unknown> = { connection_id: connection!.active!.id, items: toItems(pages) };
      if (name.trim() !== '') body.title = name.trim();
      return post(servicePath`/knowledge/sources/listed/${chosenListed.slug}`, body);
    }
    if (kind === 'file') {
      const form = new FormData();
      form.append('file', file!);
      form.append('title', name.trim());
      return post('/knowledge/sources/file', form);
    }
    return post(SOURCES_KEY, sourcePayload(t, kind as 'website' | 'text' | 'meetings', { name, url, text }));
  };

  const add = () => {
    if (kind === 'file' && !file) {
      showError(t('web.knowledge.add.choose_file'));
      return;
    }
    setBusy(true);
    send().then(() => {
      showSuccess(t('web.knowledge.add.importing'));
      onOpenChange(false);
      reload();
    }, (failure) => {
      // The request layer refuses files in this window without a word; say why nothing was added.
      if (failure instanceof RequestFailure && failure.code === 'ERR_NOT_SUPPORTED') showError(failure.message);
    }).finally(() => setBusy(false));
  };

  const kindCards = [
    <KindCard key="file" checked={kind === 'file'} disabled={false} label={t('web.knowledge.add.file')}
      hint={t('web.knowledge.add.file_hint')} onChoose={() => choose('file')} />,
    ...listed.map((i) => {
      const available = integrationAvailable(i);
      return (
        <KindCard key={i.slug} checked={kind === `listed:${i.slug}`} disabled={!available} label={i.name}
          hint={available ? t('web.knowledge.add.notion_hint') : i.availability?.message || t('web.settings.integrations.unavailable')}
          onChoose={() => choose(`listed:${i.slug}`)} />
      );
    }),
    <KindCard key="website" checked={kind === 'website'} disabled={false} label={t('web.knowledge.add.website')}
      hint={t('web.knowledge.add.url_hint')} onChoose={() => choose('website')} />,
    <KindCard key="text" checked={kind === 'text'} disabled={false} label={t('web.knowledge.kind.text')}
      hint={t('web.knowledge.add.text_hint')} onChoose={() => choose('text')} />,
    <KindCard key="meetings" checked={kind === 'meetings'} disabled={meetingsInUse} label={t('web.knowledge.kind.meetings')}
      hint={meetingsInUse ? t('web.knowledge.add.in_use') : t('web.knowledge.add.meetings_hint')} onChoose={() => choose('meetings')} />,
  ];
  const optional = kind === 'file' || chosenListed !== null;

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="sm:max-w-lg" data-testid="add-source">
        <DialogTitle>{t('web.knowledge.sources.add')}</DialogTitle>
        <DialogDescription>{t('web.knowledge.add.description')}</DialogDescription>
        <div role="radiogroup" className="grid grid-cols-2 gap-2">{kindCards}</div>
        {notice ? <p className="text-xs text-muted-foreground">{notice}</p> : null}
        {kind !== 'meetings' ? (
          <FormField label={<>{t('web.knowledge.add.name')}{optional ? <span className="text-muted-foreground"> {t('web.knowledge.form.optional')}</span> : null}</>}
            hint={t('web.knowledge.add.name_hint')}>
            {(field) => (
              <Input {...field} value={name} onChange={(e) => setName(e.target.value)}
                placeholder={t(kind === 'file' ? 'web.knowledge.add.name_placeholder_file' : 'web.knowledge.add.name_placeholder')} />
            )}
          </FormField>
        ) : null}
        {kind === 'file' ? (
          <FormField label={t('web.knowledge.add.file_label')} hint={t('web.knowledge.add.file_hint_scan')}>
            {(field) => <input {...field} type="file" accept={FILE_TYPES} onChange={(e) => setFile(e.target.files?.[0] ?? null)} />}
          </FormField>
        ) : null}
        {chosenListed && connection ? (
          connection.active ? (
            <div className="flex flex-col gap-2 text-[13px]">
              {connection.active.label ? <p>{t('web.knowledge.add.notion_connected_as', { account: connection.active.label })}</p> : null}
              <p className="text-xs text-muted-foreground">{t('web.knowledge.add.notion_everyone')}</p>
              <span>{t('web.knowledge.add.notion_pages_label')}</span>
              <PagePicker integration={chosenListed} connectionId={connection.active.id} value={pages} onChange={setPages} />
            </div>
          ) : (
            <div className="flex flex-col gap-2 text-[13px]">
              <p>{t(connection.repair ? 'web.knowledge.add.listed_reconnect' : 'web.knowledge.add.listed_connect_hint', { name: chosenListed.name })}</p>
              <Button kind="secondary" size="compact" className="self-start" disabled={!integrationAvailable(chosenListed)}
                onClick={() => void connect(chosenListed.slug, connection.repair?.id ?? null)}>
                {t('web.knowledge.add.listed_connect', { name: chosenListed.name })}
              </Button>
            </div>
          )
        ) : null}
        {kind === 'website' ? (
          <FormField label={t('web.knowledge.add.url_label')} hint={t('web.knowledge.add.url_hint')}>
            {(field) => <Input {...field} type="url" value={url} onChange={(e) => setUrl(e.target.value)} placeholder="https://example.com/handbook" />}
          </FormField>
        ) : null}
        {kind === 'text' ? (
          <FormField label={t('web.knowledge.add.text_label')}>
            {(field) => (
              <TextArea {...field} rows={8} className="min-h-40" value={text} onChange={(e) => setText(e.target.value)}
                placeholder={t('web.knowledge.add.text_placeholder')} />
            )}
          </FormField>
        ) : null}
        {kind === 'meetings' ? <p className="text-[13px] text-muted-foreground">{t('web.knowledge.add.meetings_explainer')}</p> : null}
        <DialogFooter>
          <Button kind="secondary" size="compact" onClick={() => onOpenChange(false)}>{t('common.cancel')}</Button>
          <Button size="compact" disabled={!ready || busy} onClick={add}>
            {busy ? t('web.knowledge.form.adding') : t('common.add')}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function RepickDialog({ source, integration, connectionId, onClose, reload }: {
  source: KnowledgeSource; integration: ListedIntegration; connectionId: string; onClose: () => void; reload: () => void;
}) {
  const t = useT();
  const [pages, setPages] = useState<PickerOption[]>(() => toOptions(source.items));
  const [busy, setBusy] = useState(false);
  const save = () => {
    setBusy(true);
    put(servicePath`/knowledge/sources/${source.id}/listed`, { connection_id: connectionId, items: toItems(pages) }).then(() => {
      showSuccess(t('web.knowledge.sources.notion_repicked'));
      onClose();
      reload();
    }, () => undefined).finally(() => setBusy(false));
  };
  return (
    <Dialog open onOpenChange={(open) => { if (!open) onClose(); }}>
      <DialogContent className="sm:max-w-lg">
        <DialogTitle>{t('web.knowledge.notion.repick_title')}</DialogTitle>
        <DialogDescription>{t('web.knowledge.listed.repick_description', { title: source.title, name: integration.name })}</DialogDescription>
        <PagePicker integration={integration} connectionId={connectionId} value={pages} onChange={setPages} />
        <DialogFooter>
          <Button kind="secondary" size="compact" onClick={onClose}>{t('common.cancel')}</Button>
          <Button size="compact" disabled={busy || pages.length === 0} onClick={save}>{busy ? t('common.saving') : t('common.save')}</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function SourceRow({ source, now, manager, listed, reload, onRepick }: {
  source: KnowledgeSource; now: number; manager: boolean; listed: readonly ListedIntegration[]; reload: () => void;
  onRepick: (source: KnowledgeSource, integration: ListedIntegration) => void;
}) {
  const t = useT();
  const kind = shownKind(source.kind);
  const integration = source.integration_slug
    ? listed.find((i) => i.slug === source.integration_slug && integrationAvailable(i)) ?? null : null;
  const meta = [
    t(`web.knowledge.kind.${kind}`),
    source.last_synced_at ? t('web.knowledge.sources.read_at', { when: relativeTime(t, source.last_synced_at, now) }) : null,
    source.next_sync_at ? t('web.knowledge.sources.next_sync', { when: relativeTime(t, source.next_sync_at, now) }) : null,
  ].filter(Boolean).join(' · ');
  const items = itemsLine(t, source.items ?? []);
  const resync = () => {
    post(servicePath`/knowledge/sources/${source.id}/resync`).then(() => {
      showSuccess(t('web.knowledge.sources.resyncing'));
      reload();
    }, () => undefined);
  };
  const remove = () => showConfirm({
    title: t('web.knowledge.sources.remove_title', { title: source.title }),
    description: t(kind === 'meetings' ? 'web.knowledge.sources.remove_description_meetings' : 'web.knowledge.sources.remove_description'),
    action: {
      label: t('common.remove'),
      onClick: () => void del(servicePath`/knowledge/sources/${source.id}`).then(() => {
        showSuccess(t('web.knowledge.sources.removed'));
        reload();
      }, () => undefined),
    },
  });
  return (
    <li className="flex items-start gap-3 rounded-lg border border-border p-3" data-testid="knowledge-source" data-id={source.id}>
      <span aria-hidden className="flex size-8 shrink-0 items-center justify-center rounded-md bg-muted [&_svg]:size-4">{KIND_ICONS[kind] ?? <TypeIcon />}</span>
      <div className="flex min-w-0 flex-1 flex-col gap-0.5">
        <div className="flex flex-wrap items-center gap-2">
          <span className="truncate text-[14px] font-medium">{source.title}</span>
          <StatusBadge status={source.status} />
        </div>
        <p className="text-[13px]" data-testid="source-summary">{summaryLine(t, source)}</p>
        <p className="text-xs text-muted-foreground">{meta}</p>
        {items ? <p className="text-xs text-muted-foreground">{items}</p> : null}
        {kind === 'meetings' ? <p className="text-xs text-muted-foreground">{t('web.knowledge.sources.local_hint')}</p> : null}
      </div>
      {manager ? (
        <div className="flex items-center gap-1">
          {integration ? (
            <Button kind="quiet" shape="icon" size="compact" title={t('web.knowledge.sources.notion_repick')}
              aria-label={t('web.knowledge.sources.notion_repick_label', { title: source.title })}
              onClick={() => onRepick(source, integration)}><ListChecksIcon /></Button>
          ) : null}
          <Button kind="quiet" shape="icon" size="compact" aria-label={t('web.knowledge.sources.resync_label', { title: source.title })}
            onClick={resync}><RefreshCwIcon /></Button>
          <Button kind="destructive-quiet" shape="icon" size="compact" aria-label={t('web.knowledge.sources.remove_label', { title: source.title })}
            onClick={remove}><Trash2Icon /></Button>
        </div>
      ) : null}
    </li>
  );
}

function SourcesTab({ manager }: { manager: boolean }) {
  const t = useT();
  // Read times are told relative to the moment of the last answer.
  const [now, setNow] = useState(() => Date.now());
  const read = useCached<{ data?: KnowledgeSource[] }>(SOURCES_KEY, null, {
    refreshInterval: SOURCES_POLL_MS, onSuccess: () => setNow(Date.now()),
  });
  const listed = useListed();
  const [adding, setAdding] = useState(false);
  const [repick, setRepick] = useState<{ source: KnowledgeSource; integration: ListedIntegration; connectionId: string } | null>(null);
  const all = read.data?.data ?? null;
  const sources = all ? listedSources(all) : null;
  const reload = () => void read.mutate();
  const openRepick = (source: KnowledgeSource, integration: ListedIntegration) => {
    const { active } = pickerConnection(integration);
    if (!active) {
      showError(t('web.knowledge.sources.listed_no_connection', { name: integration.name }));
      return;
    }
    setRepick({ source, integration, connectionId: active.id });
  };
  return (
    <section className="flex flex-col gap-3" role="tabpanel">
      <div className="flex flex-wrap items-center gap-2">
        <p className="text-[13px] text-muted-foreground">{t('web.knowledge.sources.intro')}</p>
        {manager ? (
          <Button size="compact" className="ml-auto" onClick={() => setAdding(true)}>{t('web.knowledge.sources.add')}</Button>
        ) : null}
      </div>
      {unanswered(read) ? <ReadFailed onRetry={reload} />
        : sources === null ? <SkeletonRows rows={2} failed={read.error !== undefined} />
        : sources.length === 0 ? <EmptyState title={t('web.knowledge.sources.empty_title')} body={t('web.knowledge.sources.empty')} />
          : (
            <ul className="flex flex-col gap-2">
              {sources.map((s) => <SourceRow key={s.id} source={s} now={now} manager={manager} listed={listed} reload={reload} onRepick={openRepick} />)}
            </ul>
          )}
      {adding ? <AddSourceDialog open onOpenChange={setAdding} sources={all ?? []} reload={reload} /> : null}
      {repick ? <RepickDialog {...repick} onClose={() => setRepick(null)} reload={reload} /> : null}
    </section>
  );
}

function AddTermDialog({ onClose, reload }: { onClose: () => void; reload: () => void }) {
  const t = useT();
  const [term, setTerm] = useState('');
  const [aliases, setAliases] = useState('');
  const [definition, setDefinition] = useState('');
  const [busy, setBusy] = useState(false);
  const add = () => {
    setBusy(true);
    post(TERMS_KEY, termPayload(term, aliases, definition)).then(() => {
      showSuccess(t('web.knowledge.glossary.added'));
      onClose();
      reload();
    }, () => undefined).finally(() => setBusy(false));
  };
  return (
    <Dialog open onOpenChange={(open) => { if (!open) onClose(); }}>
      <DialogContent data-testid="add-term">
        <DialogTitle>{t('web.knowledge.glossary.add')}</DialogTitle>
        <DialogDescription>{t('web.knowledge.glossary.dialog_description')}</DialogDescription>
        <FormField label={t('web.knowledge.glossary.term')}>
          {(field) => <Input {...field} value={term} onChange={(e) => setTerm(e.target.value)} placeholder="Kubernetes" />}
        </FormField>
        <FormField label={t('web.knowledge.glossary.aliases')} hint={t('web.knowledge.glossary.aliases_hint')}>
          {(field) => <Input {...field} value={aliases} onChange={(e) => setAliases(e.target.value)} placeholder="cube ernetties, k8s" />}
        </FormField>
        <FormField label={<>{t('web.knowledge.glossary.definition')} <span className="text-muted-foreground">{t('web.knowledge.form.optional')}</span></>}>
          {(field) => (
            <TextArea {...field} value={definition} onChange={(e) => setDefinition(e.target.value)}
              placeholder={t('web.knowledge.glossary.definition_placeholder')} />
          )}
        </FormField>
        <DialogFooter>
          <Button kind="secondary" size="compact" onClick={onClose}>{t('common.cancel')}</Button>
          <Button size="compact" disabled={busy || term.trim() === ''} onClick={add}>{t('common.add')}</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function GlossaryTab({ manager }: { manager: boolean }) {
  const t = useT();
  const read = useCached<{ data?: GlossaryTerm[] }>(TERMS_KEY);
  const features = useFeatures();
  const [adding, setAdding] = useState(false);
  const unavailable = features?.glossary?.available === false;
  const terms = read.data?.data ?? null;
  const reload = () => void read.mutate();
  const remove = (term: GlossaryTerm) => showConfirm({
    title: t('web.knowledge.glossary.remove_title', { term: term.term }),
    description: t('web.knowledge.glossary.remove_description'),
    action: {
      label: t('common.remove'),
      onClick: () => void del(servicePath`/knowledge/terms/${term.id}`).then(() => {
        showSuccess(t('web.knowledge.glossary.removed'));
        reload();
      }, () => undefined),
    },
  });
  return (
    <section className="flex flex-col gap-3" role="tabpanel">
      <div className="flex flex-wrap items-center gap-2">
        <p className="text-[13px] text-muted-foreground">{t('web.knowledge.glossary.intro')}</p>
        {manager && features !== null && !unavailable ? (
          <Button size="compact" className="ml-auto" onClick={() => setAdding(true)}>{t('web.knowledge.glossary.add')}</Button>
        ) : null}
      </div>
      {unavailable && features?.glossary?.message ? <p className="rounded-md bg-muted p-2 text-[13px]">{features.glossary.message}</p> : null}
      {unanswered(read) ? <ReadFailed onRetry={reload} />
        : terms === null ? <SkeletonRows rows={2} failed={read.error !== undefined} />
        : terms.length === 0 ? (unavailable ? null : <EmptyState title={t('web.knowledge.glossary.empty_title')} body={t('web.knowledge.glossary.empty')} />)
          : (
            <ul className="flex flex-col gap-2">
              {terms.map((term) => (
                <li key={term.id} className="flex items-start gap-3 rounded-lg border border-border p-3" data-testid="glossary-term">
                  <div className="flex min-w-0 flex-1 flex-col gap-0.5">
                    <span className="text-[14px] font-medium">{term.term}</span>
                    {(term.aliases ?? []).length > 0 ? (
                      <span className="text-xs text-muted-foreground">{t('web.knowledge.glossary.heard_as', { aliases: term.aliases!.join(', ') })}</span>
                    ) : null}
                    {term.definition ? <span className="text-[13px]">{term.definition}</span> : null}
                  </div>
                  {manager ? (
                    <Button kind="destructive-quiet" shape="icon" size="compact"
                      aria-label={t('web.knowledge.glossary.remove_label', { term: term.term })} onClick={() => remove(term)}><Trash2Icon /></Button>
                  ) : null}
                </li>
              ))}
            </ul>
          )}
      {adding ? <AddTermDialog onClose={() => setAdding(false)} reload={reload} /> : null}
    </section>
  );
}

function Knowledge() {
  const t = useT();
  const { hasPermission } = usePermissions();
  const [tab, setTab] = useState<Tab>('sources');
  const manager = hasPermission('knowledge.manage');
  return (
    <div className="flex flex-col" data-testid="knowledge-page">
      <PageHeader title={t('web.knowledge.page.title')}>
        <p className="text-[13px] text-muted-foreground">{t('web.knowledge.page.subtitle')}</p>
      </PageHeader>
      <div className="flex flex-col gap-4 px-6 py-4">
        <TabBar label={t('web.knowledge.page.tabs_label')} value={tab} onChange={setTab} items={[
          { value: 'sources', label: t('web.knowledge.page.tab_sources') },
          { value: 'glossary', label: t('web.knowledge.page.tab_glossary') },
        ]} />
        {tab === 'sources' ? <SourcesTab manager={manager} /> : <GlossaryTab manager={manager} />}
      </div>
    </div>
  );
}

/** The workspace's knowledge sources and glossary. */
export function KnowledgePage() {
  return (
    <PermissionGate permissions={['knowledge.view']}>
      <Knowledge />
    </PermissionGate>
  );
}
