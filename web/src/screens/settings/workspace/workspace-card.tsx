import { ImageIcon, LoaderCircleIcon } from 'lucide-react';
import { useRef, useState } from 'react';
import { AppLink } from '@/frame/app-link';
import { usePermissions } from '@/frame/permissions';
import { navigate } from '@/frame/router';
import { useSignedInState } from '@/frame/signed-in-state';
import { goToPersonalWorkspace } from '@/foundation/accounts';
import { cn } from '@/foundation/cn';
import {
  Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle, Input, showError, showSuccess,
} from '@/foundation/ui';
import { rich, useLocale, useT } from '@/i18n';
import { delete as del, get, patch, post, RequestFailure, unanswered, useCached } from '@/service';
import { Card, Row, UnansweredCard } from '@/screens/settings/parts';
import {
  canRequireMfa, deleteConfirmed, exportInProgress, savableName, transferCandidates, type WorkspaceExport, type WorkspaceInfo,
} from './model';

const WORKSPACE_KEY = '/organizations/current';
const MEMBERS_KEY = '/organizations/members?status=active';
const EXPORT_KEY = '/workspace-exports/latest';
const ALLOWANCE_KEY = '/policy/allowance';
const POLL_MS = 5_000;

function Spinner() {
  return <LoaderCircleIcon aria-hidden className="size-4 animate-spin text-muted-foreground" />;
}

function GeneralPart({ workspace, canEdit, reload }: { workspace: WorkspaceInfo; canEdit: boolean; reload: () => void }) {
  const t = useT();
  const file = useRef<HTMLInputElement>(null);
  const [uploading, setUploading] = useState(false);
  const [name, setName] = useState(workspace.name);
  const [saving, setSaving] = useState(false);
  const upload = (chosen: File | undefined) => {
    if (!chosen) return;
    const form = new FormData();
    form.append('file', chosen);
    setUploading(true);
    post('/organizations/current/logo', form).then(() => {
      showSuccess(t('web.settings.general.logo_updated'));
      reload();
    }, (failure: unknown) => {
      // File bodies are refused before anything is sent, without a toast of their own.
      if (failure instanceof RequestFailure && failure.code === 'ERR_NOT_SUPPORTED') showError(failure.message);
    }).finally(() => {
      setUploading(false);
      if (file.current) file.current.value = '';
    });
  };
  const removeLogo = () => {
    del('/organizations/current/logo').then(() => {
      showSuccess(t('web.settings.general.logo_removed'));
      reload();
    }, () => undefined);
  };
  const trimmed = savableName(name, workspace.name);
  const save = () => {
    if (trimmed === null) return;
    setSaving(true);
    patch(WORKSPACE_KEY, { name: trimmed }).then(() => {
      showSuccess(t('web.settings.general.name_updated'));
      setName(trimmed);
      reload();
    }, () => undefined).finally(() => setSaving(false));
  };
  return (
    <>
      <Row title={t('web.settings.general.logo')} detail={canEdit ? t('web.settings.general.logo_hint') : undefined} control={(
        <div className="flex items-center gap-2">
          {workspace.logo_url
            ? <img src={workspace.logo_url} alt="" className="size-10 rounded-lg object-cover" />
            : <span className="flex size-10 items-center justify-center rounded-lg bg-muted"><ImageIcon aria-hidden className="size-4 text-muted-foreground" /></span>}
          {canEdit ? (
            <>
              <input ref={file} type="file" accept="image/*" hidden data-testid="logo-file"
                onChange={(e) => upload(e.target.files?.[0])} />
              <Button kind="secondary" size="compact" disabled={uploading} onClick={() => file.current?.click()}>
                {workspace.logo_url ? t('web.settings.general.logo_change') : t('common.upload')}
              </Button>
              {workspace.logo_url
                ? <Button kind="quiet" size="compact" onClick={removeLogo}>{t('common.remove')}</Button>
                : null}
            </>
          ) : null}
        </div>
      )} />
      <Row>
        <label className="flex flex-col gap-1 text-xs text-muted-foreground">
          {t('web.settings.general.name')}
          <div className="flex gap-2">
            <Input value={name} readOnly={!canEdit} onChange={(e) => setName(e.target.value)} />
            {canEdit && trimmed !== null
              ? <Button kind="primary" size="compact" disabled={saving} onClick={save}>{t('common.save')}</Button>
              : null}
          </div>
        </label>
      </Row>
    </>
  );
}

function MfaPart({ workspace, reload }: { workspace: WorkspaceInfo; reload: () => void }) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const required = workspace.mfa_required === true;
  const flip = () => {
    setBusy(true);
    patch(WORKSPACE_KEY, { mfa_required: !required }).then(() => {
      showSuccess(t(required ? 'web.settings.general.mfa_no_longer_required' : 'web.settings.general.mfa_now_required'));
      reload();
    }, () => undefined).finally(() => setBusy(false));
  };
  return (
    <Row
      title={t('web.settings.general.mfa_title')}
      detail={t(required ? 'web.settings.general.mfa_required_description' : 'web.settings.general.mfa_optional_description')}
      control={(
        <Button kind="secondary" size="compact" disabled={busy} onClick={flip}>
          {t(required ? 'web.settings.general.mfa_stop_requiring' : 'web.settings.general.mfa_require')}
        </Button>
      )}
    />
  );
}

function TransferDialog({ open, onOpenChange, name }: { open: boolean; onOpenChange: (open: boolean) => void; name: string }) {
  const t = useT();
  const { user, reload } = useSignedInState();
  const { data } = useCached<{ data?: unknown }>(open ? MEMBERS_KEY : null,
    () => get('/organizations/members', { query: { status: 'active', limit: 100 } }));
  const candidates = transferCandidates(data, user?.id ?? null);
  const [chosen, setChosen] = useState('');
  const [busy, setBusy] = useState(false);
  const close = (next: boolean) => {
    if (!next) setChosen('');
    onOpenChange(next);
  };
  const transfer = () => {
    setBusy(true);
    post('/organizations/current/transfer-ownership', { membership_id: chosen }).then(() => {
      showSuccess(t('web.settings.general.transferred'));
      close(false);
      reload();
    }, () => undefined).finally(() => setBusy(false));
  };
  return (
    <Dialog open={open} onOpenChange={close}>
      <DialogContent>
        <DialogTitle>{t('web.settings.general.transfer_title')}</DialogTitle>
        <DialogDescription>{rich(t('web.settings.general.transfer_description'), { name: <strong>{name}</strong> })}</DialogDescription>
        {candidates.length === 0 ? (
          <p className="text-xs text-muted-foreground">{t('web.settings.general.no_transfer_candidates')}</p>
        ) : (
          <label className="flex flex-col gap-1 text-xs text-muted-foreground">
            {t('web.settings.general.new_owner')}
            <select value={chosen} onChange={(e) => setChosen(e.target.value)}
              className="h-9 rounded-lg border border-border bg-surface px-2 text-[13px] text-foreground">
              <option value="" disabled>{t('web.settings.general.choose_member')}</option>
              {candidates.map((c) => <option key={c.id} value={c.id}>{c.label}</option>)}
            </select>
          </label>
        )}
        <DialogFooter>
          <Button kind="primary" size="compact" disabled={chosen === '' || busy} onClick={transfer}>
            {t('web.settings.general.transfer')}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

interface Allowance {
  label?: string | null;
  used_percent?: number | null;
  warning?: string | null;
}

function AllowancePart() {
  const t = useT();
  const { data } = useCached<{ data?: Allowance }>(ALLOWANCE_KEY);
  const allowance = data?.data;
  if (!allowance) return null;
  const percent = allowance.used_percent;
  return (
    <Row title={t('web.settings.ai_allowance.title')} detail={t('web.settings.ai_allowance.description')}>
      {typeof percent === 'number' ? (
        <div role="progressbar" aria-label={t('web.settings.ai_allowance.meter_label')} aria-valuemin={0} aria-valuemax={100}
          aria-valuenow={percent} className="h-2 overflow-hidden rounded-full bg-muted">
          <div className={cn('h-full rounded-full', allowance.warning ? 'bg-amber-500' : 'bg-accent')}
            style={{ width: `${Math.max(0, Math.min(100, percent))}%` }} />
        </div>
      ) : null}
      {allowance.label ? <span className="text-xs">{allowance.label}</span> : null}
      {allowance.warning ? <span className="text-xs text-amber-700 dark:text-amber-400">{allowance.warning}</span> : null}
    </Row>
  );
}

function ExportPart() {
  const t = useT();
  const locale = useLocale();
  const { data, mutate } = useCached<WorkspaceExport | null>(EXPORT_KEY,
    () => get<{ data?: WorkspaceExport | null }>(EXPORT_KEY).then((a) => a?.data ?? null),
    { refreshInterval: (latest) => (exportInProgress(latest) ? POLL_MS : 0) });
  const [busy, setBusy] = useState(false);
  const inProgress = exportInProgress(data);
  const request = () => {
    setBusy(true);
    post<{ data?: WorkspaceExport }>('/workspace-exports').then((answer) => {
      void mutate(answer?.data ?? null, { revalidate: false });
    }, () => undefined).finally(() => setBusy(false));
  };
  const day = new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'long' });
  return (
    <Row title={t('web.settings.export.title')} detail={t('web.settings.export.description')} control={inProgress ? null : (
      <Button kind="secondary" size="compact" disabled={busy} onClick={request}>
        {t(data ? 'web.settings.export.again' : 'web.settings.export.request')}
      </Button>
    )}>
      <div data-testid="workspace-export" data-status={data?.status ?? 'none'} className="flex flex-col gap-1 text-xs">
        {inProgress ? <span className="flex items-center gap-2"><Spinner />{t('web.settings.export.preparing')}</span> : null}
        {data?.status === 'ready' && data.download_url ? (
          <span className="flex items-center gap-2">
            {t('web.settings.export.ready', { date: data.expires_at ? day.format(new Date(data.expires_at)) : '' })}
            <AppLink href={data.download_url} className="text-accent underline-offset-4 hover:underline">{t('web.settings.export.download')}</AppLink>
          </span>
        ) : null}
        {data?.status === 'failed' ? <span className="text-danger">{t('web.settings.export.failed')}</span> : null}
      </div>
    </Row>
  );
}

function DeleteDialog({ open, onOpenChange, name }: { open: boolean; onOpenChange: (open: boolean) => void; name: string }) {
  const t = useT();
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const bold = { name: <strong>{name}</strong> };
  const remove = () => {
    setBusy(true);
    del(WORKSPACE_KEY, { body: { confirm_name: name } }).then(() => {
      showSuccess(t('web.settings.general.deleted'));
      navigate('/login');
      // The window itself leaves the deleted workspace for the personal one.
      void goToPersonalWorkspace();
    }, () => setBusy(false));
  };
  return (
    <Dialog open={open} onOpenChange={(next) => {
      if (!next) setTyped('');
      onOpenChange(next);
    }}>
      <DialogContent>
        <DialogTitle>{rich(t('web.settings.general.delete_title'), bold)}</DialogTitle>
        <DialogDescription>{rich(t('web.settings.general.delete_description'), bold)}</DialogDescription>
        <label className="flex flex-col gap-1 text-xs text-muted-foreground">
          <span>{rich(t('web.settings.general.delete_confirm'), bold)}</span>
          <Input value={typed} placeholder={name} onChange={(e) => setTyped(e.target.value)} />
        </label>
        <DialogFooter>
          <Button kind="destructive" size="compact" disabled={!deleteConfirmed(typed, name) || busy} onClick={remove}>
            {t('web.settings.general.delete')}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

/** The workspace card: name and logo, two-step rule, ownership, allowance, export and deletion by permission. */
export function WorkspaceCard() {
  const t = useT();
  const { hasPermission } = usePermissions();
  const { organization } = useSignedInState();
  const { data, error, isLoading, mutate } = useCached<{ data?: WorkspaceInfo | null }>(WORKSPACE_KEY);
  const [transferOpen, setTransferOpen] = useState(false);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const workspace = data?.data;
  if (unanswered({ data, error })) {
    return <UnansweredCard anchor="workspace" title={t('web.settings.general.title')} onRetry={() => void mutate()} />;
  }
  if (isLoading && !workspace) {
    return <Card anchor="workspace" title={t('web.settings.general.title')}><Row><Spinner /></Row></Card>;
  }
  if (!workspace) return null;
  const reload = () => void mutate();
  const canEdit = hasPermission('organization.update');
  return (
    <>
      <Card anchor="workspace" title={t('web.settings.general.title')}>
        <Row detail={t('web.settings.general.description')} />
        <GeneralPart key={workspace.name} workspace={workspace} canEdit={canEdit} reload={reload} />
        {canEdit && canRequireMfa(workspace, organization?.kind) ? <MfaPart workspace={workspace} reload={reload} /> : null}
        {hasPermission('organization.transfer') ? (
          <Row title={t('web.settings.general.ownership_title')} detail={t('web.settings.general.ownership_description')} control={(
            <Button kind="secondary" size="compact" onClick={() => setTransferOpen(true)}>{t('web.settings.general.transfer')}</Button>
          )} />
        ) : null}
        {hasPermission('meetings.view') ? <AllowancePart /> : null}
        {hasPermission('organization.export') ? <ExportPart /> : null}
      </Card>
      {hasPermission('organization.delete') ? (
        <Card title={t('web.settings.general.danger_title')}>
          <Row detail={t('web.settings.general.danger_description')} control={(
            <Button kind="destructive" size="compact" onClick={() => setDeleteOpen(true)}>{t('web.settings.general.delete')}</Button>
          )} />
        </Card>
      ) : null}
      <TransferDialog open={transferOpen} onOpenChange={setTransferOpen} name={workspace.name} />
      <DeleteDialog open={deleteOpen} onOpenChange={setDeleteOpen} name={workspace.name} />
    </>
  );
}
