// First: React's scheduler picks its task queue when it loads.
import '@/foundation/immediate';
import { Camera, Circle, Eye, Pause, Pencil, Play, Square, VenetianMask } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { startPanelAppearance } from '@/appearance/appearance';
import { emit, invoke } from '@/bridge/bridge';
import { useEvent } from '@/bridge/use-event';
import { cn } from '@/foundation/cn';
import { mountPage, prepareWindow } from '@/foundation/mount';
import { BrandMark, Tooltip, TooltipDismissals, TooltipProvider } from '@/foundation/ui';
import { FollowingI18nProvider, startLanguage, t } from '@/i18n';
import { type LostDevices, lostDeviceNotices, lostFromStatus, tellsLoss, withLoss, withReturn } from '@/features/recording/lost-devices';
import { VoiceGlyph } from '@/voice-glyph/voice-glyph';
import { MeetingAsk } from './ask';
import { AskCard } from './ask-card';
import { addLine, dropPartial, LiveLines, nameLine, removeLine } from './live-transcript';
import { NoteCard } from './note-card';
import { TranscriptCard } from './transcript-card';

type Tool = 'ask' | 'transcript' | 'note' | null;
// 'unavailable': the desktop cannot take screenshots at all (told once, with the reason; the button goes).
type ScreenshotResult = 'saved' | 'failed' | 'unavailable' | null;

const FLASH_MS = 110;
const RESULT_MS = 3000;
/** The margin around the content on every side; the window is the content plus twice this. */
const MARGIN = 18;

const quietly = (p: Promise<unknown>) => void p.catch(() => undefined);

/**
 * The capsule's glyph; it alone follows the microphone level, so a level redraws the glyph, not the panel. Paused,
 * or with the microphone lost, it shows that nothing is heard.
 */
function ListeningGlyph({ paused, deaf }: { paused: boolean; deaf: boolean }) {
  const [level, setLevel] = useState(0);
  useEvent('brunq://mic-level', (l) => setLevel(typeof l === 'number' ? l : 0));
  const off = paused || deaf;
  return (
    <span className="contents" data-testid="listening-glyph" data-state={off ? 'not-listening' : 'listening'}>
      <VoiceGlyph state={off ? 'notListening' : 'listening'} level={off ? 0 : level} width={23} height={18} />
    </span>
  );
}

function CapsuleButton({ label, a11y, pressed, disabled, onClick, children, testId }: {
  label: string;
  a11y?: string;
  pressed?: boolean;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
  testId: string;
}) {
  return (
    <Tooltip content={label}>
      <button
        type="button"
        data-testid={testId}
        aria-label={a11y ?? label}
        aria-pressed={pressed}
        disabled={disabled}
        onClick={onClick}
        className={cn(
          'flex size-9 shrink-0 items-center justify-center rounded-[10px] text-foreground transition-colors',
          'hover:bg-muted disabled:opacity-40 disabled:hover:bg-transparent [&_svg]:size-[18px]',
          pressed && 'bg-muted',
        )}
      >
        {children}
      </button>
    </Tooltip>
  );
}

function Chip({ children, danger, testId, channel }: { children: ReactNode; danger?: boolean; testId: string; channel?: string }) {
  return (
    <span
      data-testid={testId}
      data-channel={channel}
      data-shape
      className={cn(
        // A text longer than the widest chip (a device's long name) wraps inside it rather than being cut.
        'flex min-h-9 max-w-[376px] shrink-0 items-center rounded-[18px] bg-surface/80 px-3 py-1.5 text-xs font-semibold shadow backdrop-blur [overflow-wrap:anywhere]',
        danger && 'text-danger',
      )}
    >
      {children}
    </span>
  );
}

/** The live panel: the capsule of meeting controls and the one open tool's card. */
function Panel() {
  const [tool, setTool] = useState<Tool>(null);
  const [atTop, setAtTop] = useState(true);
  // The window keeps its right edge in a right corner and its left edge in a left one; the content is laid out
  // from that edge, so a button stays under the pointer whatever opens or closes beside it.
  const [atRight, setAtRight] = useState(true);
  const [hiddenFromShare, setHiddenFromShare] = useState(true);
  const [shareOffered, setShareOffered] = useState(false);
  const [paused, setPaused] = useState(false);
  const [recordingAudio, setRecordingAudio] = useState(false);
  const [capturing, setCapturing] = useState(false);
  const [flash, setFlash] = useState(false);
  const [screenshotResult, setScreenshotResult] = useState<ScreenshotResult>(null);
  const [screenshotReason, setScreenshotReason] = useState('');
  // Whether this desktop can take screenshots at all; the button and its shortcut are offered only while it can.
  const [screenshotsOffered, setScreenshotsOffered] = useState(true);
  const screenshotsOfferedRef = useRef(true);
  const [quickAskCount, setQuickAskCount] = useState(0);
  const [lines] = useState(() => new LiveLines());
  // Live lines not arriving: speech unanswered by the provider, or a failed stream, until a line comes.
  const [stalled, setStalled] = useState(false);
  const [streamProblem, setStreamProblem] = useState(false);
  // Capture devices lost until their return is told, whatever the other channel's lines do.
  const [lostDevices, setLostDevices] = useState<LostDevices>({});
  const [ask, setAsk] = useState<MeetingAsk | null>(null);
  const content = useRef<HTMLDivElement>(null);
  const capture = useRef(false);
  const resultTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const lastTool = useRef<Tool>(null);

  useEffect(() => {
    invoke('is_paused').then((p) => setPaused(p === true), () => undefined);
    // A panel opened during a loss names the devices lost before it was there.
    invoke('recording_status').then((status) => {
      const lost = lostFromStatus(status?.lost_devices);
      if (Object.keys(lost).length > 0) setLostDevices((heard) => ({ ...lost, ...heard }));
    }, () => undefined);
    invoke('is_recording_audio').then((r) => setRecordingAudio(r === true), () => undefined);
    invoke('preferences').then((p) => {
      setHiddenFromShare(p.panel_hidden_from_share !== false);
      setAtRight(!p.panel_corner?.endsWith('_left'));
    }, () => undefined);
    // Only a Windows build can keep a window out of screen captures.
    invoke('app_info').then((info) => setShareOffered(info.os === 'windows'), () => undefined);
    invoke('screenshot_status').then((s) => {
      screenshotsOfferedRef.current = s?.offered !== false;
      setScreenshotsOffered(screenshotsOfferedRef.current);
    }, () => undefined);
    return () => clearTimeout(resultTimer.current);
  }, []);

  // The window asks for the keyboard only while a tool with a text field is open.
  useEffect(() => {
    if (tool === lastTool.current) return;
    lastTool.current = tool;
    quietly(invoke('focus_panel', { focus: tool === 'ask' || tool === 'note' }));
  }, [tool]);

  // The conversation of the running meeting: one per meeting id, kept while the card is closed.
  useEffect(() => {
    if (tool !== 'ask') return;
    let live = true;
    invoke('current_meeting').then((id) => {
      if (!live || typeof id !== 'string' || id === '') return;
      setAsk((current) => (current?.meetingId === id ? current : new MeetingAsk(id, current?.servedCount ?? 0)));
    }, () => undefined);
    return () => {
      live = false;
    };
  }, [tool]);

  // The window follows the content's size; the back end answers whether the panel sits in the upper half.
  useLayoutEffect(() => {
    const el = content.current;
    if (!el) return;
    let last = '';
    const observer = new ResizeObserver(() => {
      const box = el.getBoundingClientRect();
      const size = { width: Math.ceil(box.width) + 2 * MARGIN, height: Math.ceil(box.height) + 2 * MARGIN };
      const key = `${size.width}x${size.height}`;
      if (key === last) return;
      last = key;
      invoke('fit_panel', size).then((top) => {
        if (typeof top === 'boolean') setAtTop(top);
      }, () => undefined);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const screenshot = useCallback(() => {
    if (capture.current || !screenshotsOfferedRef.current) return;
    capture.current = true;
    setTool(null);
    setCapturing(true);
    setFlash(true);
    setTimeout(() => setFlash(false), FLASH_MS);
    const failed = (e: unknown): ScreenshotResult => {
      const error = e as { error?: string; message?: string } | null;
      if (error?.error !== 'screenshots_unavailable') return 'failed';
      setScreenshotReason(String(error.message ?? '').replace(/^screenshot: /, ''));
      screenshotsOfferedRef.current = false;
      setScreenshotsOffered(false);
      return 'unavailable';
    };
    invoke('take_screenshot').then(() => 'saved' as const, failed).then((result) => {
      capture.current = false;
      setCapturing(false);
      setScreenshotResult(result);
      clearTimeout(resultTimer.current);
      resultTimer.current = setTimeout(() => setScreenshotResult(null), RESULT_MS);
    });
  }, []);

  useEvent('brunq://preferences', (p) => {
    if (typeof p?.panel_hidden_from_share === 'boolean') setHiddenFromShare(p.panel_hidden_from_share);
    if (typeof p?.panel_corner === 'string') setAtRight(!p.panel_corner.endsWith('_left'));
  });
  useEvent('brunq://take-screenshot', screenshot);
  useEvent('brunq://screenshots', (s) => {
    screenshotsOfferedRef.current = s?.offered !== false;
    setScreenshotsOffered(screenshotsOfferedRef.current);
  });
  useEvent('brunq://answer-last-question', () => {
    setTool('ask');
    setQuickAskCount((n) => n + 1);
  });
  useEvent('brunq://paused', (p) => setPaused(p === true));
  useEvent('brunq://audio-recording', (r) => setRecordingAudio(r === true));
  useEvent('brunq://transcript', (line) => {
    setStreamProblem(false);
    lines.change((s) => addLine(s, line));
  });
  useEvent('brunq://live-stalled', (s) => setStalled(s === true));
  useEvent('brunq://recording-problem', (p) => {
    if (p?.take === true) return;
    if (tellsLoss(p)) {
      // What was being said on the lost device's channel is not heard any more: its interim line goes.
      lines.change((s) => dropPartial(s, String(p.channel)));
      setLostDevices((lost) => withLoss(lost, p));
    } else setStreamProblem(true);
  });
  useEvent('brunq://device-back', (p) => setLostDevices((lost) => withReturn(lost, p)));
  useEvent('brunq://recording', (on) => {
    if (on === true) {
      setStalled(false);
      setStreamProblem(false);
      setLostDevices({});
    }
  });
  const notArriving = !paused && (stalled || streamProblem);
  const lostNotices = lostDeviceNotices(lostDevices);
  useEvent('brunq://transcript-remove', (p) => lines.change((s) => removeLine(s, p.id)));
  useEvent('brunq://transcript-speaker', (p) => lines.change((s) => nameLine(s, p.id, p.speaker)));

  const toggle = (which: Exclude<Tool, null>) => setTool((open) => (open === which ? null : which));

  const drag = (e: React.MouseEvent) => {
    if (e.button !== 0 || (e.target as Element).closest('button')) return;
    quietly(invoke('plugin:window|start_dragging', {}));
  };

  const toggleAudio = () => {
    invoke('toggle_audio_recording').then((r) => setRecordingAudio(r === true), () => undefined);
  };

  const flipShare = () => {
    const hidden = !hiddenFromShare;
    setHiddenFromShare(hidden);
    quietly(invoke('set_panel_hidden_from_share', { hidden }));
  };

  const capsule = (
    <div
      data-testid="capsule"
      data-shape
      onMouseDown={drag}
      className="relative flex h-[50px] items-center gap-0.5 rounded-full border border-border bg-surface px-[7px] text-foreground shadow-[0_4px_18px_rgba(0,0,0,0.14)]"
    >
      {shareOffered && (
        <span
          data-testid="share-ring"
          aria-hidden
          className={cn(
            'pointer-events-none absolute inset-[1px] rounded-full border-[1.6px] border-foreground/55 shadow-[0_0_6px_rgba(127,127,127,0.45)] transition-opacity duration-300',
            hiddenFromShare ? 'opacity-100' : 'opacity-0',
          )}
        />
      )}
      <Tooltip content={t('desktop.panel.capsule.ask')}>
        <button
          type="button"
          data-testid="tool-ask"
          aria-label={t('desktop.panel.capsule.ask')}
          aria-pressed={tool === 'ask'}
          onClick={() => toggle('ask')}
          className={cn('flex h-9 items-center gap-1 rounded-[10px] px-2 text-[13px] font-semibold hover:bg-muted', tool === 'ask' && 'bg-muted')}
        >
          <BrandMark size={23} />
          {t('desktop.panel.capsule.ask_short')}
        </button>
      </Tooltip>
      <CapsuleButton
        testId="tool-transcript"
        label={t('desktop.panel.capsule.open_transcript')}
        a11y={paused ? t('desktop.panel.capsule.open_transcript_paused_a11y') : t('desktop.panel.capsule.open_transcript_a11y')}
        pressed={tool === 'transcript'}
        onClick={() => toggle('transcript')}
      >
        <ListeningGlyph paused={paused} deaf={'microphone' in lostDevices} />
      </CapsuleButton>
      <CapsuleButton testId="tool-note" label={t('desktop.panel.capsule.write_note')} pressed={tool === 'note'} onClick={() => toggle('note')}>
        <Pencil />
      </CapsuleButton>
      <CapsuleButton
        testId="audio-take"
        label={recordingAudio ? t('desktop.panel.capsule.stop_recording_audio') : t('desktop.panel.capsule.record_audio')}
        pressed={recordingAudio}
        disabled={paused && !recordingAudio}
        onClick={toggleAudio}
      >
        <Circle className={cn(recordingAudio && 'fill-danger text-danger')} />
      </CapsuleButton>
      {screenshotsOffered && (
        <CapsuleButton
          testId="screenshot"
          label={t('desktop.panel.capsule.take_screenshot')}
          a11y={t('desktop.panel.capsule.take_screenshot_a11y')}
          disabled={capturing}
          onClick={screenshot}
        >
          <Camera
            data-testid="camera"
            data-flash={flash}
            className={cn('transition-[transform,opacity] duration-150', flash && 'scale-[0.78] opacity-30')}
          />
        </CapsuleButton>
      )}
      {shareOffered && (
        <CapsuleButton
          testId="share"
          label={hiddenFromShare ? t('desktop.panel.capsule.show_in_shares') : t('desktop.panel.capsule.hide_from_shares')}
          a11y={hiddenFromShare ? t('desktop.panel.capsule.show_in_shares_a11y') : t('desktop.panel.capsule.hide_from_shares_a11y')}
          onClick={flipShare}
        >
          {hiddenFromShare ? <VenetianMask /> : <Eye />}
        </CapsuleButton>
      )}
      <CapsuleButton
        testId="listening"
        label={paused ? t('desktop.panel.capsule.start_listening') : t('desktop.panel.capsule.stop_listening')}
        onClick={() => quietly(invoke('set_paused', { paused: !paused }))}
      >
        {paused ? <Play /> : <Pause />}
      </CapsuleButton>
      <span aria-hidden className="mx-1 h-5 w-px bg-border" />
      <CapsuleButton testId="finish" label={t('desktop.panel.capsule.finish_meeting')} onClick={() => quietly(emit('brunq://end-meeting'))}>
        <Square className="fill-danger text-danger" />
      </CapsuleButton>
    </div>
  );

  // The chips take a row of their own beside the capsule's edge, away from the window's corner: the capsule
  // does not move for them, and the width left beside it would not hold them on one line.
  const chips = (screenshotResult || paused || notArriving || lostNotices.length > 0) && (
    <div data-testid="chips" className={cn('flex gap-1.5', atRight && 'flex-row-reverse')}>
      {screenshotResult === 'saved' && <Chip testId="screenshot-chip">{t('desktop.panel.capsule.screenshot_saved')}</Chip>}
      {screenshotResult === 'failed' && <Chip testId="screenshot-chip" danger>{t('desktop.panel.capsule.screenshot_failed')}</Chip>}
      {screenshotResult === 'unavailable' && (
        <Chip testId="screenshot-chip" danger>{t('desktop.panel.capsule.screenshot_unavailable', { reason: screenshotReason })}</Chip>
      )}
      {paused && <Chip testId="paused-chip">{t('desktop.panel.capsule.listening_off')}</Chip>}
      {notArriving && <Chip testId="not-arriving-chip" danger>{t('desktop.recording.status.not_arriving')}</Chip>}
      {lostNotices.map(({ channel, text }) => (
        <Chip key={channel} testId="device-lost-chip" channel={channel} danger>
          <span>{text}</span>
        </Chip>
      ))}
    </div>
  );

  let card: ReactNode = null;
  if (tool === 'ask') card = <AskCard ask={ask} quickAskCount={quickAskCount} />;
  else if (tool === 'transcript') card = <TranscriptCard lines={lines} notArriving={notArriving} deaf={'microphone' in lostDevices} />;
  else if (tool === 'note') card = <NoteCard />;

  // The root clips what does not fit (yet) instead of letting the document scroll: a field taking the focus
  // while the window is still small would otherwise scroll the capsule out of the window for good.
  return (
    <div
      data-testid="panel-root"
      data-at-top={atTop}
      data-at-right={atRight}
      className={cn('flex h-full flex-col overflow-clip p-[18px]', atRight ? 'items-end' : 'items-start', !atTop && 'justify-end')}
    >
      <div
        ref={content}
        data-testid="panel-content"
        className={cn('flex gap-2', atRight ? 'items-end' : 'items-start', atTop ? 'flex-col' : 'flex-col-reverse')}
      >
        {capsule}
        {chips}
        {card}
      </div>
    </div>
  );
}

/**
 * Closes the panel's tips when the window moves to another corner (a shortcut or the settings move it out from
 * under the pointer, which then never leaves the trigger), when the pointer leaves the window, and when the window
 * loses the focus.
 */
function TipsGoWithThePointer({ children }: { children: ReactNode }) {
  const [dismissals, setDismissals] = useState(0);
  const corner = useRef<string | null>(null);
  useEffect(() => {
    const dismiss = () => setDismissals((n) => n + 1);
    const root = document.documentElement;
    globalThis.addEventListener('blur', dismiss);
    root.addEventListener('mouseleave', dismiss);
    return () => {
      globalThis.removeEventListener('blur', dismiss);
      root.removeEventListener('mouseleave', dismiss);
    };
  }, []);
  useEvent('brunq://preferences', (p) => {
    if (typeof p?.panel_corner !== 'string') return;
    // A corner not known before may be a move as well: closing a tip that is not open changes nothing.
    if (corner.current !== p.panel_corner) setDismissals((n) => n + 1);
    corner.current = p.panel_corner;
  });
  return <TooltipDismissals value={dismissals}>{children}</TooltipDismissals>;
}

async function boot(): Promise<void> {
  startPanelAppearance();
  prepareWindow('panel');
  await startLanguage();
  mountPage(
    'panel',
    <FollowingI18nProvider>
      {() => (
        <TooltipProvider>
          <TipsGoWithThePointer>
            <Panel />
          </TipsGoWithThePointer>
        </TooltipProvider>
      )}
    </FollowingI18nProvider>,
  );
}

void boot();
