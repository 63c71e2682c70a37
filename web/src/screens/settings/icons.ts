import {
  Building2Icon, CreditCardIcon, FileTextIcon, LayoutTemplateIcon, LifeBuoyIcon, MicIcon, PlugIcon, SettingsIcon,
  ShieldIcon, UserIcon, type LucideIcon,
} from 'lucide-react';
import type { SettingsCategory } from './categories';

export const CATEGORY_ICONS: Record<SettingsCategory, LucideIcon> = {
  account: UserIcon,
  billing: CreditCardIcon,
  general: SettingsIcon,
  privacy: ShieldIcon,
  meetings: MicIcon,
  notes: FileTextIcon,
  templates: LayoutTemplateIcon,
  workspace: Building2Icon,
  connections: PlugIcon,
  help: LifeBuoyIcon,
};
