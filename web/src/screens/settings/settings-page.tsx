import type { ReactNode } from 'react';
import { usePermissions } from '@/frame/permissions';
import { navigate, useLocation } from '@/frame/router';
import { Button } from '@/foundation/ui';
import { t } from '@/i18n';
import { useSettingsAnchor } from './anchors';
import { categoryTitleKey, resolveSettings, type ResolvedSettings, type SettingsCategory } from './categories';
import { AccountsCard } from '@/screens/settings/cards/accounts';
import { AppearanceCard, LanguageCard, PanelCard, StartupCard } from '@/screens/settings/cards/general';
import { AboutCard, HelpCard } from '@/screens/settings/cards/help';
import { MicrophoneAttentionBanner, PromptsCard, SavedAudioCard, TranscriptionCard } from '@/screens/settings/cards/meetings';
import { AskCard, SummariesCard } from '@/screens/settings/cards/notes';
import { LeavesCard, PermissionsGroup, StorageCard } from '@/screens/settings/cards/privacy';
import { anchorId, PolicyErrorNotice } from './parts';
import {
  ActivityCard, AssistantsCard, DeleteAccountCard, PasskeysCard, ProfileCard, SessionsCard, SignInMethodsCard, TwoStepCard,
} from '@/screens/settings/people/account-cards';
import { MemberPage } from '@/screens/settings/people/member-page';
import { MembersCard } from '@/screens/settings/people/members-card';
import { BillingPage } from '@/screens/settings/billing/billing-page';
import { ConnectionPage, ToolsPage } from '@/screens/settings/connections/tools-page';
import { NoteTemplatesPage } from '@/screens/settings/templates/templates-page';
import { WorkspaceCard } from '@/screens/settings/workspace/workspace-card';

/** The back label the connection page shows inside the settings area. */
export function connectionBackLabel(): string {
  return t('desktop.settings.category.connections');
}

/** The connection page's hero action: the way to a plan for an integration that needs one. */
export function ConnectionHeroAction({ integration }: { integration: { availability?: { reason?: unknown } | null } | null }) {
  if (integration?.availability?.reason !== 'plan_required') return null;
  return (
    <Button kind="primary" size="compact" onClick={() => navigate('/settings/billing')}>
      {t('desktop.settings.transcription.upgrade_plan')}
    </Button>
  );
}

function CategoryCards({ category }: { category: SettingsCategory }) {
  const { hasPermission } = usePermissions();
  switch (category) {
    case 'account':
      return (
        <>
          <ProfileCard />
          <TwoStepCard />
          <PasskeysCard unavailable={t('desktop.settings.passkeys.unavailable')} />
          <SignInMethodsCard />
          <SessionsCard />
          <AccountsCard />
          <AssistantsCard />
          <ActivityCard />
          <DeleteAccountCard />
        </>
      );
    case 'billing':
      return <BillingPage />;
    case 'general':
      return (
        <>
          <AppearanceCard />
          <LanguageCard />
          <StartupCard />
          <PanelCard />
        </>
      );
    case 'privacy':
      return (
        <>
          <PermissionsGroup />
          <StorageCard />
          <LeavesCard />
          <PolicyErrorNotice />
        </>
      );
    case 'meetings':
      return (
        <>
          <MicrophoneAttentionBanner />
          <TranscriptionCard />
          <SavedAudioCard />
          <PromptsCard />
          <PolicyErrorNotice />
        </>
      );
    case 'notes':
      return (
        <>
          <SummariesCard />
          <AskCard />
          <PolicyErrorNotice />
        </>
      );
    case 'templates':
      return (
        <div id={anchorId('templates')}>
          <NoteTemplatesPage />
        </div>
      );
    case 'workspace':
      return (
        <>
          <WorkspaceCard />
          {hasPermission('members.view') ? <MembersCard /> : null}
        </>
      );
    case 'connections':
      return <ToolsPage />;
    case 'help':
      return (
        <>
          <AboutCard />
          <HelpCard />
        </>
      );
  }
}

function Column({ resolved, children }: { resolved: ResolvedSettings; children: ReactNode }) {
  return (
    <div
      className="mx-auto flex w-full flex-col gap-6 px-6 py-8"
      style={{ maxWidth: resolved.width }}
      data-testid="settings-page"
      data-category={resolved.category}
      data-width={resolved.width}
    >
      {children}
    </div>
  );
}

/** The settings page of a settings path: the category's heading and cards, or a detail page. */
export function SettingsPage() {
  const { pathname, hash } = useLocation();
  const { isLoading, hasPermission } = usePermissions();
  const resolved = resolveSettings(pathname, { loading: isLoading, granted: hasPermission });
  useSettingsAnchor(hash, resolved.category);
  if (resolved.detail?.kind === 'member') {
    return (
      <Column resolved={resolved}>
        <MemberPage id={resolved.detail.id} />
      </Column>
    );
  }
  if (resolved.detail) {
    return (
      <Column resolved={resolved}>
        <ConnectionPage id={resolved.detail.id} backLabel={connectionBackLabel()}
          heroAction={(tool) => <ConnectionHeroAction integration={tool} />} />
      </Column>
    );
  }
  return (
    <Column resolved={resolved}>
      <h1 className="text-lg font-semibold">{t(categoryTitleKey(resolved.category))}</h1>
      <CategoryCards category={resolved.category} />
    </Column>
  );
}
