import { EllipsisIcon, LoaderCircleIcon, PauseIcon, PlayIcon, RotateCcwIcon, RotateCwIcon } from 'lucide-react';
import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import {
  Button, DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger,
} from '@/foundation/ui';
import { useT } from '@/i18n';
import { clockLabel } from '@/pages/shared/format';
import type { RecordingFile, Segment } from './model';
import { PlayerEngine } from './player-engine';
import { lineStart, recordingPlan, type Part, type RecordingPlan } from './player-model';
import { saveOneByOne } from './save-files';
import type { TranscriptPlayer } from './transcript';
import { useLevels, Waveform } from './waveform';

export interface RecordingPlayerState extends TranscriptPlayer {
  plan: RecordingPlan;
  parts: readonly Part[];
  hasAudio: boolean;
  preparing: boolean;
  unplayable: boolean;
  saves: RecordingFile[];
  playing: boolean;
  /** Asked to play, and no audio heard yet. */
  loading: boolean;
  duration: number;
  elapsed: number;
  speed: number;
  failed: boolean;
  toggle: () => void;
  seek: (seconds: number) => void;
  skip: (seconds: number) => void;
  cycleSpeed: () => void;
}

const NO_PARTS: Part[] = [];

/** The player of a meeting's recording files: the parts as one timeline on one audio element. */
export function useRecordingPlayer(files: readonly RecordingFile[]): RecordingPlayerState {
  const [engine] = useState(() => new PlayerEngine());
  const snap = useSyncExternalStore(engine.subscribe, engine.getSnapshot);
  const [now, setNow] = useState(() => Date.now());
  const plan = useMemo(() => recordingPlan(files, now), [files, now]);
  const parts = plan.kind === 'playable' ? plan.parts : NO_PARTS;

  // While preparing, look again a second after the earliest deadline.
  const until = plan.kind === 'preparing' ? plan.until : null;
  useEffect(() => {
    if (until === null) return;
    const id = setTimeout(() => setNow(Date.now()), Math.max(0, until + 1_000 - Date.now()));
    return () => clearTimeout(id);
  }, [until]);

  useEffect(() => engine.setParts(parts), [engine, parts]);
  // Leaving the page pauses.
  useEffect(() => () => engine.close(), [engine]);

  return {
    plan, parts, hasAudio: parts.length > 0, preparing: plan.kind === 'preparing',
    unplayable: plan.kind === 'unplayable', saves: parts.filter((p) => p.file.track === 'mixed').map((p) => p.file),
    playing: snap.playing, loading: snap.loading, duration: snap.duration, elapsed: snap.elapsed, speed: snap.speed, failed: snap.failed,
    position: snap.position, toggle: engine.toggle, seek: engine.seek, skip: engine.skip, cycleSpeed: engine.cycleSpeed,
    play: (segment: Segment) => engine.playLine(segment.start_ms), pause: engine.pause,
    canPlay: (segment: Segment) => lineStart(parts, segment.start_ms) !== null,
  };
}

/** Opens each file's download address as a link, the first at once and each next one 400 ms after the previous. */
function saveAudio(files: readonly RecordingFile[]): void {
  saveOneByOne(files, (file) => {
    if (!file.download_url) return;
    const link = document.createElement('a');
    link.href = file.download_url;
    link.download = '';
    link.rel = 'noopener';
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
  });
}

export interface RecordingDelete {
  available: boolean;
  reason: string | null;
  run: () => void;
}

function MoreMenu({ player, deletion }: { player: RecordingPlayerState; deletion: RecordingDelete }) {
  const t = useT();
  if (player.saves.length === 0 && !deletion.available && !deletion.reason) return null;
  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <Button kind="quiet" shape="icon" size="compact" aria-label={t('web.meetings.recording.more_actions')}><EllipsisIcon /></Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent>
        {player.saves.length > 0 ? (
          <DropdownMenuItem onSelect={() => saveAudio(player.saves)}>{t('web.meetings.recording.save_audio')}</DropdownMenuItem>
        ) : null}
        <DropdownMenuItem variant="destructive" disabled={!deletion.available} onSelect={deletion.run}>
          <span className="flex flex-col">
            {t('web.meetings.recording.delete')}
            {!deletion.available && deletion.reason ? <span className="text-xs">{deletion.reason}</span> : null}
          </span>
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

const clock = (seconds: number) => clockLabel(Math.round(seconds * 1000));

/** The meeting's recorded audio: controls, the level strip and the more menu; nothing without takes. */
export function RecordingPlayer({ player, deletion }: { player: RecordingPlayerState; deletion: RecordingDelete }) {
  const t = useT();
  const levels = useLevels(player.parts);
  if (player.plan.kind === 'none') return null;
  const title = <h2 className="text-[13px] font-semibold">{t('web.meetings.recording.title')}</h2>;
  if (player.unplayable) {
    return (
      <section className="flex items-center gap-3 rounded-lg bg-muted px-3 py-2" data-testid="recording-player" data-state="unplayable">
        {title}
        <p className="flex-1 text-xs text-muted-foreground">{t('web.meetings.recording.unplayable')}</p>
        <MoreMenu player={player} deletion={deletion} />
      </section>
    );
  }
  const disabled = !player.hasAudio || player.duration <= 0;
  const clockText = t('web.meetings.recording.clock', { position: clock(player.elapsed), total: clock(player.duration) });
  return (
    <section className="flex flex-col gap-1 rounded-lg bg-muted px-3 py-2" data-testid="recording-player"
      data-state={player.preparing ? 'preparing' : 'playable'}>
      <div className="flex items-center gap-2">
        {title}
        {player.parts.length > 1 ? <span className="text-xs text-muted-foreground">{t('web.meetings.recording.parts', { count: player.parts.length })}</span> : null}
        <span className="flex-1" />
        <MoreMenu player={player} deletion={deletion} />
      </div>
      <div className="flex items-center gap-2">
        {/* Until audio is heard the button spins: the clock stays still while the file loads. */}
        <Button kind="quiet" shape="icon" size="compact" disabled={disabled} onClick={player.toggle}
          aria-label={t(player.playing ? 'web.meetings.recording.pause' : 'web.meetings.recording.play')}
          aria-busy={player.loading} data-testid="recording-toggle" data-loading={player.loading}>
          {player.loading ? <LoaderCircleIcon className="animate-spin" /> : player.playing ? <PauseIcon /> : <PlayIcon />}
        </Button>
        <Button kind="quiet" shape="icon" size="compact" disabled={disabled} onClick={() => player.skip(-15)}
          aria-label={t('web.meetings.recording.back15')}><RotateCcwIcon /></Button>
        <Button kind="quiet" shape="icon" size="compact" disabled={disabled} onClick={() => player.skip(15)}
          aria-label={t('web.meetings.recording.forward15')}><RotateCwIcon /></Button>
        <Waveform levels={levels} total={player.duration} elapsed={player.elapsed} disabled={disabled}
          label={t('web.meetings.recording.position')} valueText={clockText} onSeek={player.seek} />
        <span className="text-xs tabular-nums text-muted-foreground" data-testid="recording-clock">{clockText}</span>
        <Button kind="quiet" size="dense" onClick={player.cycleSpeed} aria-label={t('web.meetings.recording.speed')}>
          {t('web.meetings.recording.speed_value', { speed: player.speed })}
        </Button>
      </div>
      {player.preparing ? <p className="text-xs text-muted-foreground">{t('web.meetings.recording.preparing')}</p> : null}
      {player.failed ? <p role="alert" className="text-xs text-warning">{t('web.meetings.recording.play_failed')}</p> : null}
    </section>
  );
}
