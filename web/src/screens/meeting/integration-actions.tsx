import { DocumentDestinationButtons } from '@/features/integrations/documents';
import { useIntegrations } from '@/features/integrations/hooks';
import { SendToChannelDialog } from '@/features/integrations/send-to-channel';

/**
 * The meeting's recap sent to a channel and its notes saved as a document.
 * Document destinations are read only when the user has connected a tool.
 */
export function MeetingIntegrationActions({ meetingId, hasNotes }: { meetingId: string; hasNotes: boolean }) {
  const { integrations } = useIntegrations();
  const connected = (integrations ?? []).some((i) => (i.connections ?? []).length > 0);
  if (!connected) return null;
  return (
    <>
      <SendToChannelDialog content={{ meetingId }} />
      {hasNotes ? (
        <DocumentDestinationButtons destination={null}
          body={() => ({ meeting_id: meetingId, time_zone: Intl.DateTimeFormat().resolvedOptions().timeZone })} />
      ) : null}
    </>
  );
}
