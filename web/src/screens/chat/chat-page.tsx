import { useChatTarget } from '@/features/chat/provider';

/** The "/chat" page: it offers the chat, which the dock shows filling the panel. */
export function ChatPage() {
  useChatTarget({});
  return <div data-testid="chat-page" />;
}
