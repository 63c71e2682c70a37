export { AnswerAction, type AnswerActionData } from './answer-action';
export { SendToChannelDialog, type ChannelContent } from './send-to-channel';
export { OptionPicker } from './option-picker';
export { IntegrationIcon } from './integration-icon';
export { DocumentDestinationButtons, saveToDocument } from './documents';
export { connectIntegration, useConnectIntegration } from './connect';
export { useIntegrations, useMessageTargets, useEmailTargets, useDocumentDestinations } from './hooks';
export * from './model';
