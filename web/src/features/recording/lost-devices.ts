/**
 * The capture devices lost in the running recording. The back end tells a loss as its channel's
 * "brunq://recording-problem" with `lost` and, once the device has held again for a few seconds,
 * "brunq://device-back": the loss is a state of its channel until then, whatever the other channel's lines do.
 */
import { t } from '@/i18n/language';

export type LostChannel = 'microphone' | 'system';

/** By channel, the lost device's name, or null when the back end does not know it. */
export type LostDevices = Readonly<Partial<Record<LostChannel, string | null>>>;

const CHANNELS: readonly LostChannel[] = ['microphone', 'system'];

function lostChannel(payload: unknown): LostChannel | null {
  const channel = (payload as { channel?: unknown } | null)?.channel;
  return CHANNELS.find((c) => c === channel) ?? null;
}

/** Whether a "brunq://recording-problem" payload tells a lost device. */
export function tellsLoss(payload: unknown): boolean {
  return (payload as { lost?: unknown } | null)?.lost === true && lostChannel(payload) !== null;
}

/** `lost` with the loss a "brunq://recording-problem" payload tells; the same object when it tells none. */
export function withLoss(lost: LostDevices, payload: unknown): LostDevices {
  const channel = tellsLoss(payload) ? lostChannel(payload) : null;
  if (channel === null) return lost;
  const device = (payload as { device?: unknown }).device;
  return { ...lost, [channel]: typeof device === 'string' && device.trim() !== '' ? device.trim() : null };
}

/**
 * The devices lost now, as `recording_status` tells them to a page that opens during the recording: by channel,
 * the device's name or null. Anything else tells no loss.
 */
export function lostFromStatus(value: unknown): LostDevices {
  if (!value || typeof value !== 'object') return {};
  const lost: Partial<Record<LostChannel, string | null>> = {};
  for (const channel of CHANNELS) {
    if (!(channel in value)) continue;
    const device = (value as Record<string, unknown>)[channel];
    lost[channel] = typeof device === 'string' && device.trim() !== '' ? device.trim() : null;
  }
  return lost;
}

/** `lost` without the channel a "brunq://device-back" payload names; the same object when it was not lost. */
export function withReturn(lost: LostDevices, payload: unknown): LostDevices {
  const channel = lostChannel(payload);
  if (channel === null || !(channel in lost)) return lost;
  const rest = { ...lost };
  delete rest[channel];
  return rest;
}

const TEXTS: Record<LostChannel, { unnamed: string; named: string }> = {
  microphone: { unnamed: 'desktop.recording.device_lost.microphone', named: 'desktop.recording.device_lost.microphone_named' },
  system: { unnamed: 'desktop.recording.device_lost.system', named: 'desktop.recording.device_lost.system_named' },
};

/** What the pages say of each lost device, the microphone first, in the interface language. */
export function lostDeviceNotices(lost: LostDevices): { channel: LostChannel; text: string }[] {
  return CHANNELS.filter((c) => c in lost).map((channel) => {
    const device = lost[channel] ?? null;
    return { channel, text: device === null ? t(TEXTS[channel].unnamed) : t(TEXTS[channel].named, { device }) };
  });
}
