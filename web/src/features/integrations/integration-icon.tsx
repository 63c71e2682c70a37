import {
  BotIcon, CalendarIcon, FileTextIcon, MailIcon, MessageSquareIcon, PlugIcon, UsersIcon, type LucideIcon,
} from 'lucide-react';
import { useState } from 'react';
import { cn } from '@/foundation/cn';
import { integrationIcon } from './model';

const CATEGORY_ICONS: Record<string, LucideIcon> = {
  calendar: CalendarIcon, messaging: MessageSquareIcon, email: MailIcon, docs: FileTextIcon, crm: UsersIcon, automation: BotIcon,
};

/** An integration's icon in a rounded tile; its category's icon when it has none or its file fails to load. */
export function IntegrationIcon({ slug, category, large = false, dim = false }: {
  slug: string;
  category?: string | null;
  large?: boolean;
  dim?: boolean;
}) {
  const [failed, setFailed] = useState<string | null>(null);
  const choice = integrationIcon(slug, category);
  const Icon = CATEGORY_ICONS[category ?? ''] ?? PlugIcon;
  const own = choice.kind === 'own' && failed !== choice.src ? choice.src : null;
  return (
    <span aria-hidden data-icon={own ? 'own' : 'category'}
      className={cn('flex shrink-0 items-center justify-center rounded-lg bg-muted', large ? 'size-12' : 'size-9', dim && 'opacity-50')}>
      {own
        ? <img src={own} alt="" draggable={false} className={large ? 'size-7' : 'size-5'} onError={() => setFailed(own)} />
        : <Icon className={large ? 'size-6' : 'size-4'} />}
    </span>
  );
}
