import { capture } from '@/foundation/analytics';
import {
  DropdownMenuItem, DropdownMenuSub, DropdownMenuSubContent, DropdownMenuSubTrigger, showSuccess,
} from '@/foundation/ui';
import { useT } from '@/i18n';
import {
  downloadText, exportFileName, exportMarkdown, exportPlainText, printExport, type ExportInput, type ExportScope,
} from './export';

const MARKDOWN = 'text/markdown;charset=utf-8';
const PLAIN = 'text/plain;charset=utf-8';

/** The export submenu of the meeting page's more menu: files, print and clipboard. */
export function ExportMenu({ input }: { input: Omit<ExportInput, 'scope'> }) {
  const t = useT();
  const hasNote = input.note !== null;
  const hasSegments = input.segments.length > 0;
  const nothing = !hasNote && !hasSegments;
  const scope: ExportScope = hasNote ? 'both' : 'transcript';
  const markdown = (s: ExportScope) => exportMarkdown(t, { ...input, scope: s });
  const fileName = (extension: string) => exportFileName(t, input.meeting.title, input.meeting.started_at, extension);
  const exported = (destination: 'file' | 'copy') => capture('notes_exported', { destination });

  const download = (text: string, extension: string, type: string) => {
    downloadText(text, fileName(extension), type);
    exported('file');
  };
  const copy = () => {
    const text = markdown(scope);
    navigator.clipboard?.writeText(text).then(() => {
      showSuccess(t('web.meetings.export.copied'));
      exported('copy');
    }, () => undefined);
  };

  return (
    <DropdownMenuSub>
      <DropdownMenuSubTrigger data-testid="export-menu">{t('web.meetings.export.menu')}</DropdownMenuSubTrigger>
      <DropdownMenuSubContent>
        {nothing ? <p className="px-2 py-1.5 text-xs text-muted-foreground">{t('web.meetings.export.nothing')}</p> : null}
        <DropdownMenuItem disabled={nothing} onSelect={() => download(markdown(scope), 'md', MARKDOWN)}>
          {t('web.meetings.export.markdown')}
        </DropdownMenuItem>
        <DropdownMenuItem disabled={nothing} onSelect={() => download(exportPlainText(t, { ...input, scope }), 'txt', PLAIN)}>
          {t('web.meetings.export.plain_text')}
        </DropdownMenuItem>
        <DropdownMenuItem disabled={nothing} onSelect={() => {
          printExport(markdown(scope), fileName('pdf'));
          exported('file');
        }}>
          <span className="flex flex-col">
            {t('web.meetings.export.pdf')}
            <span className="text-xs text-muted-foreground">{t('web.meetings.export.pdf_hint')}</span>
          </span>
        </DropdownMenuItem>
        {hasNote ? (
          <DropdownMenuItem onSelect={() => download(markdown('note'), 'md', MARKDOWN)}>
            {t('web.meetings.export.summary_markdown')}
          </DropdownMenuItem>
        ) : null}
        <DropdownMenuItem disabled={!hasSegments} onSelect={() => download(markdown('transcript'), 'md', MARKDOWN)}>
          {t('web.meetings.export.transcript_markdown')}
        </DropdownMenuItem>
        <DropdownMenuItem disabled={nothing} onSelect={copy}>{t('web.meetings.export.copy')}</DropdownMenuItem>
      </DropdownMenuSubContent>
    </DropdownMenuSub>
  );
}
