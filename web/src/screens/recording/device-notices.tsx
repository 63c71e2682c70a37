import { lostDeviceNotices, type LostDevices } from '@/features/recording/lost-devices';

/** One line per lost capture device, naming it, until the back end tells its return. */
export function DeviceNotices({ lost }: { lost: LostDevices }) {
  return lostDeviceNotices(lost).map(({ channel, text }) => (
    <p key={channel} role="status" className="text-[13px] text-danger" data-testid="device-lost" data-channel={channel}>{text}</p>
  ));
}
