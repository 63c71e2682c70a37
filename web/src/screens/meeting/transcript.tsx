import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { usePermissions } from '@/frame/permissions';
import { useSignedInState, type StateUser } from '@/frame/signed-in-state';
import { Button, Dialog, DialogContent, DialogDescription, DialogTitle, Input, showSuccess, Tooltip } from '@/foundation/ui';
import { cn } from '@/foundation/cn';
import { useT, type Lookup } from '@/i18n';
import { patch, servicePath, useCached } from '@/service';
import { clockLabel, ME_LABEL, OTHERS_LABEL, speakerText } from '@/pages/shared/format';
import { SegmentedControl } from '@/pages/shared/segmented-control';
import {
  can, heardSegment, isEmailShape, someoneElsePayload, speakerKey, transcriptLines, type Annotation, type MeetingDetail,
  type Segment, type Speaker, type SpeakerPayload,
} from './model';

/** What the recording player offers the transcript. */
export interface TranscriptPlayer {
  position: number | null;
  canPlay: (segment: Segment) => boolean;
  play: (segment: Segment) => void;
  pause: () => void;
}

interface Member {
  email: string;
  first_name?: string | null;
  last_name?: string | null;
  status?: string;
}

const memberName = (m: Member) => [m.first_name, m.last_name].filter(Boolean).join(' ') || m.email;
const fullName = (user: StateUser | null) => [user?.first_name, user?.last_name].filter(Boolean).join(' ') || null;

type Mode = 'member' | 'someone_else' | 'unknown';

function SpeakerDialog({ meetingId, speaker, name, onClose, reload }: {
  meetingId: string; speaker: Speaker; name: string; onClose: () => void; reload: () => void;
}) {
  const t = useT();
  const { user } = useSignedInState();
  const { hasPermission } = usePermissions();
  const members = hasPermission('members.view');
  const [mode, setMode] = useState<Mode>(members ? 'member' : 'someone_else');
  const [member, setMember] = useState('');
  const [personName, setPersonName] = useState(speaker.person_name ?? '');
  const [email, setEmail] = useState('');
  const [busy, setBusy] = useState(false);
  const list = useCached<{ data?: Member[] }>(members ? '/organizations/members?limit=100' : null);
  const active = (list.data?.data ?? []).filter((m) => (m.status ?? 'active') === 'active');

  let payload: SpeakerPayload | null = null;
  if (mode === 'unknown') payload = {};
  else if (mode === 'member') {
    const chosen = active.find((m) => m.email === member);
    payload = chosen ? { person_email: chosen.email, person_name: memberName(chosen) } : null;
  } else {
    payload = someoneElsePayload(personName, email, t('web.meetings.transcript.speaker_me'),
      { email: user?.email ?? '', fullName: fullName(user) });
  }
  const emailBad = mode === 'someone_else' && email.trim() !== '' && !isEmailShape(email.trim());

  const save = async () => {
    if (!payload) return;
    setBusy(true);
    try {
      await patch(servicePath`/meetings/${meetingId}/speakers/${speaker.id}`, payload);
      showSuccess(mode === 'unknown' ? t('web.meetings.speaker.cleared') : t('web.meetings.speaker.updated'));
      reload();
      onClose();
    } catch {
      setBusy(false);
    }
  };

  const modes = [
    ...(members ? [{ value: 'member' as const, label: t('web.meetings.speaker.mode_member') }] : []),
    { value: 'someone_else' as const, label: t('web.meetings.speaker.mode_someone_else') },
    { value: 'unknown' as const, label: t('web.meetings.speaker.mode_unknown') },
  ];
  return (
    <Dialog open onOpenChange={(o) => { if (!o) onClose(); }}>
      {/* Held by its top, not its middle: a choice that shows other fields grows the dialog downwards and moves
          nothing above them. */}
      <DialogContent className="top-[max(1rem,12vh)] translate-y-0" data-testid="speaker-dialog">
        <DialogTitle>{t('web.meetings.speaker.title', { name })}</DialogTitle>
        <DialogDescription>{t('web.meetings.speaker.description')}</DialogDescription>
        <SegmentedControl label={t('web.meetings.speaker.who_label')} value={mode} onChange={setMode} items={modes} />
        {mode === 'member' ? (
          <label className="flex flex-col gap-1 text-[13px]">
            {t('web.meetings.speaker.member')}
            <select value={member} onChange={(e) => setMember(e.target.value)} className="h-9 rounded-lg border border-border bg-surface px-2">
              <option value="">{t('web.meetings.speaker.choose_member')}</option>
              {active.map((m) => <option key={m.email} value={m.email}>{memberName(m)}</option>)}
            </select>
          </label>
        ) : mode === 'someone_else' ? (
          <div className="flex flex-col gap-2 text-[13px]">
            <label className="flex flex-col gap-1">{t('web.meetings.speaker.name')}
              <Input value={personName} placeholder={t('web.meetings.speaker.name_placeholder')} onChange={(e) => setPersonName(e.target.value)} />
              <span className="text-xs text-muted-foreground">{t('web.meetings.speaker.name_hint')}</span>
            </label>
            <label className="flex flex-col gap-1">{t('web.meetings.speaker.email')}
              <Input type="email" value={email} aria-invalid={emailBad} onChange={(e) => setEmail(e.target.value)} />
              <span className="text-xs text-muted-foreground">{t('web.meetings.speaker.email_hint')}</span>
            </label>
          </div>
        ) : <p className="text-[13px] text-muted-foreground">{t('web.meetings.speaker.unknown_hint')}</p>}
        <Button disabled={busy || payload === null} onClick={() => void save()}>{t('common.save')}</Button>
      </DialogContent>
    </Dialog>
  );
}

function speakerName(t: Lookup, meeting: MeetingDetail, speaker: Speaker | undefined, segment: Segment, viewerRecorded: boolean): string {
  if (speaker) return speakerText(t, speaker);
  if (segment.channel === 'microphone') {
    return viewerRecorded ? t('web.meetings.transcript.speaker_me') : meeting.owner_name || t('web.meetings.transcript.speaker_me');
  }
  return t('web.meetings.transcript.speaker_others');
}

/**
 * A speaker of the meeting; an uncertain one says so in a tip, which a press on the chip closes, so it never
 * stays over the dialog the press opens.
 */
function SpeakerChip({ uncertain, children }: { uncertain: boolean; children: ReactNode }) {
  const t = useT();
  const chip = (
    <li className={cn('flex items-center gap-1 rounded-full border px-2 py-0.5 text-xs', uncertain ? 'border-dashed' : 'border-border')}
      data-testid="speaker-chip" data-uncertain={uncertain ? 'true' : undefined}>
      {children}
    </li>
  );
  return uncertain ? <Tooltip content={t('web.meetings.transcript.uncertain_speaker')}>{chip}</Tooltip> : chip;
}

/** Centres an element after the next paint. */
function centre(id: string): void {
  requestAnimationFrame(() => document.getElementById(id)?.scrollIntoView({ block: 'center' }));
}

/** Speakers and lines, with annotations in place, turns by speaker and the line being heard. */
export function TranscriptView({ meeting, segments, annotations, highlighted, player, reload }: {
  meeting: MeetingDetail; segments: Segment[]; annotations: Annotation[]; highlighted: string | null;
  player: TranscriptPlayer | null; reload: () => void;
}) {
  const t = useT();
  const { user } = useSignedInState();
  const [fixing, setFixing] = useState<Speaker | null>(null);
  const speakers = meeting.speakers ?? [];
  const byId = new Map(speakers.map((s) => [s.id, s]));
  const viewerRecorded = Boolean(user && meeting.user_id === user.id);
  const correct = can(meeting, 'correct');
  const lines = transcriptLines(segments, annotations);
  const heard = player?.position != null ? heardSegment(segments, player.position) : null;
  const lastHeard = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (heard && heard.id !== lastHeard.current) centre(`line-${heard.id}`);
    lastHeard.current = heard?.id ?? null;
  }, [heard]);
  useEffect(() => {
    if (highlighted) centre(`line-${highlighted}`);
  }, [highlighted]);

  const fixButton = (speaker: Speaker, name: string) => (
    <button type="button" className="font-medium hover:underline" onClick={() => setFixing(speaker)}
      aria-label={t('web.meetings.transcript.fix_speaker', { name })}>{name}</button>
  );

  return (
    <div className="flex flex-col gap-4" data-testid="transcript">
      <section className="flex flex-col gap-2">
        <h3 className="text-[13px] font-semibold">{t('web.meetings.transcript.speakers')}</h3>
        {speakers.length === 0 ? <p className="text-[13px] text-muted-foreground">{t('web.meetings.transcript.no_speakers')}</p> : (
          <ul className="flex flex-wrap gap-2">
            {speakers.map((s) => {
              const name = speakerText(t, s);
              const uncertain = s.confidence === 'ambiguous' || !s.person_name;
              return (
                <SpeakerChip key={s.id} uncertain={uncertain}>{correct ? fixButton(s, name) : name}</SpeakerChip>
              );
            })}
          </ul>
        )}
      </section>
      <section className="flex flex-col gap-1">
        <h3 className="text-[13px] font-semibold">{t('web.meetings.transcript.title')}</h3>
        {lines.length === 0 ? <p className="text-[13px] text-muted-foreground">{t('web.meetings.transcript.empty')}</p> : lines.map((line, i) => {
          if (line.type === 'annotation') {
            const a = line.annotation;
            return (
              <div key={`a-${a.id}`} id={`line-${a.id}`} data-testid="transcript-annotation"
                className={cn('rounded-md px-2 py-1 text-[13px] text-muted-foreground', highlighted === a.id && 'ring-2 ring-ring')}>
                <span className="mr-2 text-xs">{clockLabel(a.at_ms)}</span>
                {a.kind === 'note' ? <>{t('web.meetings.transcript.your_note')} · {a.text}</> : <>{t('web.meetings.transcript.screenshot')}
                  {a.image_url ? <img src={a.image_url} alt="" loading="lazy" className="mt-1 max-h-32 rounded" /> : null}</>}
              </div>
            );
          }
          const s = line.segment;
          const key = speakerKey(s);
          const prev = lines[i - 1];
          const next = lines[i + 1];
          const first = !(prev?.type === 'segment' && speakerKey(prev.segment) === key);
          const last = !(next?.type === 'segment' && speakerKey(next.segment) === key);
          const speaker = s.speaker_id ? byId.get(s.speaker_id) : undefined;
          const name = speakerName(t, meeting, speaker, s, viewerRecorded);
          const mine = (viewerRecorded && speaker?.label === ME_LABEL) || (!speaker && s.channel === 'microphone');
          const playable = player?.canPlay(s) ?? false;
          return (
            <div key={s.id} id={`line-${s.id}`} data-testid="segment" data-heard={heard?.id === s.id ? 'true' : undefined}
              className={cn('flex flex-col gap-0.5 rounded-md px-2 py-1 text-[13px]', mine && 'items-end text-right',
                (highlighted === s.id || heard?.id === s.id) && 'ring-2 ring-ring')}>
              {first ? (
                <span className="flex items-center gap-1 text-xs">
                  <span aria-hidden className="flex size-5 items-center justify-center rounded-full bg-muted">{name.charAt(0).toUpperCase()}</span>
                  {correct && speaker ? fixButton(speaker, name) : <span className="font-medium">{name}</span>}
                  {correct && speaker && !speaker.person_name && speaker.label !== ME_LABEL && speaker.label !== OTHERS_LABEL
                    ? <Button kind="link" size="dense" className="text-xs" onClick={() => setFixing(speaker)}>{t('web.meetings.transcript.name_speaker')}</Button> : null}
                </span>
              ) : null}
              <p>
                {s.text}
                {s.edited_at ? <span className="ml-1 text-xs text-muted-foreground" title={s.original_text ? t('web.meetings.transcript.originally', { text: s.original_text }) : undefined}>
                  {t('web.meetings.transcript.edited')}</span> : null}
                {playable ? (
                  <Button kind="quiet" size="dense" className="ml-1" onClick={() => (heard?.id === s.id ? player!.pause() : player!.play(s))}>
                    {heard?.id === s.id ? t('web.meetings.transcript.pause') : t('web.meetings.transcript.play_from_here')}
                  </Button>
                ) : null}
              </p>
              {last ? <span className="text-xs text-muted-foreground">{clockLabel(s.start_ms)}</span> : null}
            </div>
          );
        })}
      </section>
      {fixing ? (
        <SpeakerDialog meetingId={meeting.id} speaker={fixing} name={speakerText(t, fixing)}
          onClose={() => setFixing(null)} reload={reload} />
      ) : null}
    </div>
  );
}
