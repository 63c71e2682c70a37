import { VoiceGlyph } from '@/voice-glyph/voice-glyph';

/** The assistant preparing an answer: the thinking glyph beside a label, in a bordered card. */
export function ThinkingCard({ label }: { label: string }) {
  return (
    <div role="status" data-testid="thinking" className="flex items-center gap-2 self-start rounded-xl border border-border px-3 py-2 text-[13px] text-muted-foreground">
      <VoiceGlyph state="thinking" width={22} height={22} className="text-foreground" />
      <span>{label}</span>
    </div>
  );
}
