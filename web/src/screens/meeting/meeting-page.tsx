import { ArrowLeftIcon, EllipsisIcon } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useChatTarget } from '@/features/chat/provider';
import { capture, meetingSource } from '@/foundation/analytics';
import { AppLink } from '@/frame/app-link';
import { showConfirm } from '@/frame/confirm';
import { PermissionGate, usePermissions } from '@/frame/permissions';
import { navigate, previousPath, useRouteParams, useSearchParams } from '@/frame/router';
import {
  Button, DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger, Input, showSuccess,
} from '@/foundation/ui';
import { useLocale, useT } from '@/i18n';
import { delete as del, get, patch, RequestFailure, servicePath, useCached } from '@/service';
import { recording as recordingStore } from '@/screens/recording/recording';
import { ADMIN_BACK, AdminBanner, AdminCacheScope, useAdminView } from '@/pages/shared/admin-view';
import { displayTitle, durationLabel, folderLabel, formatters, startLabel } from '@/pages/shared/format';
import { SkeletonRows } from '@/pages/shared/pieces';
import { SegmentedControl } from '@/pages/shared/segmented-control';
import type { NoteTemplate } from '@/pages/shared/templates';
import { ExportMenu } from './export-menu';
import { FolderSuggestions, MeetingFolderMenu, filingPath, type FilingRow } from './folders';
import { MeetingIntegrationActions } from './integration-actions';
import {
  actionMessage, can, notesPhase, serviceMessage, type Annotation, type MeetingDetail, type Note,
  type RecordingFile, type Segment,
} from './model';
import { NotePanel, useWriteNotes } from './notes';
import { recordingPlan } from './player-model';
import { RecordingPlayer, useRecordingPlayer } from './recording-player';
import { Screenshots } from './screenshots';
import { ShareMenu } from './share';
import { TagEditor } from './tags';
import { TranscriptView } from './transcript';

const NO_FILES: RecordingFile[] = [];
/** How often the page of a meeting just ended asks for its takes while none is listed. */
const TAKES_POLL_MS = 2_000;

const UNTITLED = { untitled: 'web.meetings.detail.untitled', voiceNote: 'web.meetings.detail.untitled_voice_note' };

type Tab = 'summary' | 'transcript';

function Rename({ meeting, reload }: { meeting: MeetingDetail; reload: () => Promise<unknown> }) {
  const t = useT();
  const [draft, setDraft] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const current = meeting.untitled ? null : (meeting.title ?? '');

  const open = () => {
    setDraft(current ?? '');
    setError(null);
  };
  const save = async () => {
    const title = (draft ?? '').trim();
    if (title === '' || busy) return;
    if (current !== null && title === current.trim()) {
      setDraft(null);
      return;
    }
    setBusy(true);
    try {
      await patch(servicePath`/meetings/${meeting.id}`, { title }, { expected: [400, 403, 404, 409, 422] });
      showSuccess(t('web.meetings.detail.renamed'));
      setDraft(null);
      void reload();
    } catch (e) {
      setError(serviceMessage(e, t('web.meetings.detail.rename_failed')));
    } finally {
      setBusy(false);
    }
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === 'Enter') { e.preventDefault(); void save(); }
    if (e.key === 'Escape' && !busy) { e.preventDefault(); setDraft(null); }
  };

  if (draft === null) {
    return (
      <Button kind="quiet" size="dense" disabled={!can(meeting, 'rename')} title={actionMessage(meeting, 'rename') ?? undefined} onClick={open}>
        {t('web.meetings.detail.rename')}
      </Button>
    );
  }
  return (
    <div className="flex w-full flex-col gap-1" data-testid="rename">
      <div className="flex gap-2">
        <Input value={draft} autoFocus aria-label={t('web.meetings.detail.title_label')}
          placeholder={meeting.untitled ? displayTitle(t, meeting, UNTITLED) : undefined}
          aria-invalid={error !== null} onChange={(e) => setDraft(e.target.value)} onKeyDown={onKey} />
        <Button size="compact" disabled={busy || draft.trim() === ''} onClick={() => void save()}>{t('web.meetings.detail.save_title')}</Button>
        <Button kind="quiet" size="compact" disabled={busy} onClick={() => setDraft(null)}>{t('web.meetings.detail.cancel_rename')}</Button>
      </div>
      {error ? <p role="alert" className="text-xs text-danger">{error}</p> : null}
    </div>
  );
}

function Status({ meeting, phase, summaryShown }: { meeting: MeetingDetail; phase: string; summaryShown: boolean }) {
  const t = useT();
  if (meeting.status === 'failed') {
    const code = meeting.failure_code ? ` (${meeting.failure_code.replaceAll('_', ' ')})` : '';
    return <p role="status" className="text-[13px] text-danger" data-testid="meeting-status">{t('web.meetings.detail.status_failed')}{code}</p>;
  }
  if (!meeting.status || meeting.status === 'ready' || phase === 'checking' || summaryShown) return null;
  const label = meeting.status === 'recording' ? t('web.meetings.detail.status_recording') : t('web.meetings.detail.status_processing');
  const style = meeting.status === 'processing' && phase === 'writing' ? 'writing' : 'thinking';
  return <p role="status" className="text-[13px] text-muted-foreground" data-style={style} data-testid="meeting-status">{label}</p>;
}

function MeetingContent({ id, admin, link }: { id: string; admin: boolean; link: (path: string) => string }) {
  const t = useT();
  const locale = useLocale();
  const f = formatters(locale);
  const params = useSearchParams();
  const { hasPermission } = usePermissions();
  const notesView = hasPermission('notes.view');
  const path = servicePath`/meetings/${id}`;

  const meetingRead = useCached<{ data?: MeetingDetail }>(path, () => get(path, { expected: [404] }), {
    refreshInterval: (answer) => {
      const m = answer?.data;
      if (m?.status === 'recording') return 5_000;
      const p = notesPhase(m);
      return p === 'writing' || p === 'checking' ? 3_000 : 0;
    },
  });
  const meeting = meetingRead.data?.data;
  const phase = notesPhase(meeting);
  useChatTarget(admin || (meetingRead.isLoading && !meeting) ? null
    : can(meeting, 'ask') ? {} : { unavailable: actionMessage(meeting, 'ask') ?? '' });
  const recording = meeting?.status === 'recording';
  const filing = can(meeting, 'file');
  const loaded = meeting !== undefined;

  const noteWanted = loaded && (meeting.status === 'ready' || phase === 'checking') && notesView;
  const noteRead = useCached<Note | null>(noteWanted ? `${path}/note` : null, () =>
    get<{ data?: Note }>(`${path}/note`, { expected: [404] }).then((a) => a?.data ?? null, (e: unknown) => {
        if (e instanceof RequestFailure && e.code === '404') return null;
        throw e;
      }));
  const segmentsRead = useCached<{ data?: Segment[] }>(loaded ? `${path}/segments` : null, null, { refreshInterval: recording ? 5_000 : 0 });
  const annotationsRead = useCached<{ data?: Annotation[] }>(loaded ? `${path}/annotations` : null);
  const notebookRead = useCached<{ text?: string | null; failure?: string | null } | null>(loaded ? `${path}/notebook` : null, () =>
    get<{ data?: { text?: string } }>(`${path}/notebook`, { expected: [404] }).then((a) => ({ text: a?.data?.text ?? null }), (e: unknown) => {
      if (e instanceof RequestFailure && e.code === '404') return null;
      return { failure: firstMessage(e) };
    }));
  // A meeting just ended here lists its takes once they have uploaded: until then the page asks again.
  const recordingsRead = useCached<{ data?: RecordingFile[] }>(loaded ? `${path}/recordings` : null, null, {
    refreshInterval: (answer) => {
      const files = answer?.data ?? [];
      if (files.length === 0 && recordingStore.awaitsTakes(id)) return TAKES_POLL_MS;
      return recordingPlan(files, Date.now()).kind === 'preparing' ? 20_000 : 0;
    },
  });
  const listedTakes = (recordingsRead.data?.data?.length ?? 0) > 0;
  useEffect(() => {
    if (listedTakes) recordingStore.takesListed(id);
  }, [id, listedTakes]);
  // A meeting's takes are uploaded after it ends, so a list read on an earlier visit may lack them: each opening of
  // the page reads its recordings afresh (a first opening reads them anyway).
  const recordingsCached = useRef(recordingsRead.data !== undefined);
  const reloadRecordings = recordingsRead.mutate;
  useEffect(() => {
    if (loaded && recordingsCached.current) void reloadRecordings();
  }, [id, loaded, reloadRecordings]);
  const player = useRecordingPlayer(recordingsRead.data?.data ?? NO_FILES);
  const note = noteRead.data;
  const templatesRead = useCached<{ data?: NoteTemplate[] }>(note ? '/note-templates' : null);
  const rowsRead = useCached<{ data?: FilingRow[] }>(filing ? [filingPath(id), ...(meeting?.folder_ids ?? [])] : null,
    () => get<{ data?: FilingRow[] }>(filingPath(id)));

  // The note reloads when the phase changes after its first value.
  const lastPhase = useRef<string | null>(null);
  useEffect(() => {
    if (!loaded) return;
    if (lastPhase.current !== null && lastPhase.current !== phase) void noteRead.mutate();
    lastPhase.current = phase;
  }, [loaded, phase, noteRead]);

  // "meeting_opened" once per meeting id.
  const opened = useRef<string | null>(null);
  useEffect(() => {
    if (opened.current === id) return;
    opened.current = id;
    capture('meeting_opened', { source: meetingSource(previousPath()) });
  }, [id]);

  const [tab, setTab] = useState<Tab | null>(null);
  const [highlighted, setHighlighted] = useState<string | null>(null);
  const summaryExists = notesView && (meeting?.status === 'ready' || phase === 'writing' || phase === 'checking');
  const shownTab: Tab = tab ?? (summaryExists ? 'summary' : 'transcript');
  const jump = (elementId: string) => {
    setTab('transcript');
    setHighlighted(elementId);
  };

  // "?segment=" jumps once per visit, when the segments are there.
  const segmentParam = params.get('segment');
  const [segmentJumped, setSegmentJumped] = useState(false);
  const segments = segmentsRead.data?.data;
  if (!segmentJumped && segmentParam && segments) {
    setSegmentJumped(true);
    if (segments.some((s) => s.id === segmentParam)) jump(segmentParam);
  }

  const writer = useWriteNotes(id, () => meetingRead.mutate(), () => noteRead.mutate(), Boolean(note));
  const reloadAll = () => {
    void meetingRead.mutate();
    void segmentsRead.mutate();
    void noteRead.mutate();
  };
  const back = admin ? ADMIN_BACK : '/meetings';

  if (meetingRead.error && !meeting) {
    const network = meetingRead.error instanceof RequestFailure && meetingRead.error.code === 'ERR_NETWORK';
    return (
      <div className="flex flex-col gap-3 p-6" data-testid="meeting-failed">
        <AppLink href={back} className="text-[13px] text-accent">{t('web.meetings.detail.back')}</AppLink>
        <h1 className="text-lg font-semibold">{t(network ? 'web.meetings.detail.load_failed_title' : 'web.meetings.detail.not_found_title')}</h1>
        <p className="text-[13px] text-muted-foreground">{t(network ? 'web.meetings.detail.load_failed_body' : 'web.meetings.detail.not_found_body')}</p>
        {network ? <Button kind="secondary" size="compact" className="self-start" onClick={reloadAll}>{t('common.try_again')}</Button> : null}
      </div>
    );
  }
  if (!meeting) return <div className="p-6"><SkeletonRows rows={4} /></div>;

  const title = displayTitle(t, meeting, UNTITLED);
  const rows = rowsRead.data?.data ?? [];
  const inFolders = rows.filter((r) => r.contains && r.status !== 'archived');
  const archived = rows.filter((r) => r.contains && r.status === 'archived').length;
  const people = [...new Set((meeting.speakers ?? []).map((s) => s.person_name).filter((n): n is string => Boolean(n)))];
  const voice = meeting.kind === 'quick_thought';
  const filed = { meetingId: id, title, seriesUid: meeting.series_uid, reload: () => meetingRead.mutate() };
  const remove = () => showConfirm({
    title: t('web.meetings.detail.delete_title', { title: meeting.untitled ? t('web.meetings.detail.delete_title_fallback') : title }),
    description: t('web.meetings.detail.delete_description'),
    action: {
      label: t('common.delete'),
      onClick: () => void del(path).then(() => {
        showSuccess(t('web.meetings.detail.deleted'));
        navigate('/meetings');
      }, () => undefined),
    },
  });
  const deleteRecording = () => showConfirm({
    title: t('web.meetings.detail.delete_recording_title'),
    description: t('web.meetings.detail.delete_recording_description'),
    action: {
      label: t('web.meetings.detail.delete_recording_action'),
      onClick: () => void del(`${path}/recordings`).then(() => {
        void recordingsRead.mutate();
        showSuccess(t('web.meetings.detail.recording_deleted'));
      }, () => undefined),
    },
  });
  const meta = [startLabel(f, meeting.started_at), durationLabel(t, meeting.duration_seconds)];
  const annotations = annotationsRead.data?.data ?? [];
  const exportNote = note && phase !== 'checking' && summaryExists ? note : null;
  const exportInput = {
    meeting: { ...meeting, title },
    note: exportNote,
    segments: segments ?? [],
    speakers: meeting.speakers ?? [],
    personalNotes: annotations.filter((a) => a.kind === 'note'),
    notebook: notebookRead.data?.text ?? null,
    sectionOrder: (templatesRead.data?.data?.find((x) => x.id === exportNote?.template?.id)?.sections ?? []).map((s) => s.title),
    locale,
  };
  if (meeting.manifest) meta.push(t(meeting.manifest.transcriber_is_local ? 'web.meetings.detail.transcribed_local' : 'web.meetings.detail.transcribed_cloud'));

  return (
    <div className="flex flex-col" data-testid="meeting" data-meeting-id={id}>
      {admin ? <AdminBanner /> : null}
      <header className="flex flex-col gap-2 px-6 pt-5">
        <AppLink href={back} className="flex items-center gap-1 text-[13px] text-muted-foreground"><ArrowLeftIcon className="size-4" />{t('web.meetings.detail.back')}</AppLink>
        <div className="flex flex-wrap items-center gap-2 text-xs">
          {filing ? inFolders.map((r) => (
            <AppLink key={r.folder_id} href={link(servicePath`/folders/${r.folder_id}`)} className="rounded-md bg-muted px-2 py-0.5">{folderLabel(t, r)}</AppLink>
          )) : null}
          {filing && archived > 0 ? <span className="text-muted-foreground">{t('web.meetings.folders.archived_count', { count: archived })}</span> : null}
          <span className="rounded-md bg-muted px-2 py-0.5">{t(voice ? 'web.meetings.detail.voice_note' : 'web.meetings.detail.kind_meeting')}</span>
          {meeting.in_person ? <span className="rounded-md bg-muted px-2 py-0.5">{t('web.meetings.detail.in_person')}</span> : null}
          <span className="text-muted-foreground" data-testid="meeting-meta">{meta.join(' · ')}</span>
        </div>
        <div className="flex flex-wrap items-start gap-2">
          <h1 className="min-w-0 flex-1 text-xl font-semibold break-words" data-testid="meeting-title">{title}</h1>
          <div className="flex flex-wrap items-center gap-2">
            <Rename meeting={meeting} reload={() => meetingRead.mutate()} />
            {filing ? <MeetingFolderMenu rows={rows} filed={filed} reloadRows={() => rowsRead.mutate()} /> : null}
            {can(meeting, 'share') ? <ShareMenu meetingId={id} hasNotes={Boolean(note) && phase !== 'checking'} openManage={params.get('share') === '1'} /> : null}
            {!voice && !admin ? <MeetingIntegrationActions meetingId={id} hasNotes={Boolean(note)} /> : null}
            <DropdownMenu>
              <DropdownMenuTrigger asChild>
                <Button kind="quiet" shape="icon" size="compact" aria-label={t('web.meetings.detail.more')}><EllipsisIcon /></Button>
              </DropdownMenuTrigger>
              <DropdownMenuContent>
                <ExportMenu input={exportInput} />
                {can(meeting, 'delete') || can(meeting, 'rename') ? (
                  <DropdownMenuItem variant="destructive" disabled={!can(meeting, 'delete')} onSelect={remove}>
                    <span className="flex flex-col">
                      {t('web.meetings.detail.delete_item')}
                      {!can(meeting, 'delete') && actionMessage(meeting, 'delete') ? <span className="text-xs">{actionMessage(meeting, 'delete')}</span> : null}
                    </span>
                  </DropdownMenuItem>
                ) : null}
              </DropdownMenuContent>
            </DropdownMenu>
          </div>
        </div>
        {people.length > 0 ? (
          <ul className="flex flex-wrap gap-1 text-xs">
            {people.map((p) => (
              <li key={p} className="flex items-center gap-1 rounded-full bg-muted px-2 py-0.5">
                <span aria-hidden className="font-semibold">{p.charAt(0).toUpperCase()}</span>{p}
              </li>
            ))}
          </ul>
        ) : null}
        {voice ? <p className="rounded-md bg-muted p-2 text-xs">{actionMessage(meeting, 'share') || t('web.meetings.detail.voice_note_private')}</p> : null}
        <Status meeting={meeting} phase={phase} summaryShown={shownTab === 'summary'} />
        <RecordingPlayer player={player}
          deletion={{ available: can(meeting, 'delete'), reason: actionMessage(meeting, 'delete'), run: deleteRecording }} />
      </header>
      <div className="flex flex-col gap-4 px-6 py-4">
        <SegmentedControl mode="tabs" label={t('web.meetings.detail.tabs')} value={shownTab} onChange={setTab} items={[
          ...(summaryExists ? [{ value: 'summary' as const, label: t('web.meetings.detail.tab_summary') }] : []),
          { value: 'transcript' as const, label: t('web.meetings.detail.tab_transcript') },
        ]} className="self-start" />
        {/* The topics lead the summary; kept mounted on the transcript tab so that a pending removal keeps waiting. */}
        <div hidden={shownTab !== 'summary' || !summaryExists}>
          <TagEditor meetingId={id} tags={meeting.tags ?? []} stages={meeting.stages} hasNotes={Boolean(note)}
            actions={meeting.actions} maxLength={meeting.tag_name_max_length} onChange={() => void meetingRead.mutate()} />
        </div>
        {shownTab === 'summary' && summaryExists ? (
          <div className="flex flex-col gap-4" role="tabpanel">
            {filing ? <FolderSuggestions filed={filed} /> : null}
            <NotePanel meeting={meeting} phase={phase} note={note} noteLoading={noteRead.isLoading}
              templates={templatesRead.data?.data ?? []} annotations={annotationsRead.data?.data ?? []} notebook={notebookRead.data ?? null}
              previewKey={`${id}|${meeting.stages?.find((s) => s.stage === 'notes')?.updated_at ?? ''}|${admin ? 1 : 0}`}
              previewOn={phase === 'writing' && notesView && meeting.status !== 'failed'}
              writer={writer} reloadNote={() => noteRead.mutate()} onJump={jump} />
            <Screenshots annotations={annotationsRead.data?.data ?? []} onJump={jump} />
          </div>
        ) : (
          <div role="tabpanel">
            <TranscriptView meeting={meeting} segments={segments ?? []} annotations={annotationsRead.data?.data ?? []}
              highlighted={highlighted} player={player.hasAudio ? player : null} reload={reloadAll} />
          </div>
        )}
      </div>
    </div>
  );
}

/** The first line of a failure's service message, else the failure's own text. */
function firstMessage(e: unknown): string {
  const message = (e as RequestFailure | null)?.response?.data?.message;
  if (Array.isArray(message) && message.length > 0) return String(message[0]);
  if (typeof message === 'string' && message !== '') return message;
  return e instanceof Error ? e.message : String(e);
}

function AdminAware() {
  const { on, link } = useAdminView();
  const { id } = useRouteParams();
  if (!id) return null;
  return (
    <div data-testid="meeting-page" data-meeting-id={id}>
      <AdminCacheScope on={on}>
        <MeetingContent key={id} id={id} admin={on} link={link} />
      </AdminCacheScope>
    </div>
  );
}

/** One meeting or voice note: header, notes, transcript, speakers, sharing and folders. */
export function MeetingPage() {
  return (
    <PermissionGate permissions={['meetings.view']}>
      <AdminAware />
    </PermissionGate>
  );
}
