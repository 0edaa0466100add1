// The account commands and the heartbeat event, with the shapes of their answers. Every sign-in, sign-out
// and password change answers the new status.
import { invoke, listen } from '../bridge';

export type Quota = { requestsRemaining: number; requestsLimit: number };
export type Usage = { ai: Quota; asr: Quota };
export type User = {
  username: string;
  displayName: string;
  phoneMasked: string | null;
  phoneBindingAvailable: boolean;
  passwordSet: boolean;
};
export type Status = { configured: boolean; connectionStatus: string; user: User | null; usage: Usage | null };
export type Preferences = { rememberAccount: boolean; rememberPassword: boolean; username: string; passwordSaved: boolean };
export type Options = { passwordEnabled: boolean; phoneEnabled: boolean };
export type Policy = {
  version: number;
  title: string;
  body: string;
  operatorName: string;
  contactEmail: string;
  effectiveDate: string;
  publishedAt: string;
};
// `cached`: the stored copy, not the service's current answer.
export type PolicyView = { policy: Policy | null; cached: boolean };
export type PhoneChallenge = { challengeId: string; retryAfterSeconds: number; expiresInSeconds: number };
export type Heartbeat = { invalidated: boolean; usage: Usage | null };

export interface Credentials {
  username: string;
  password: string;
  rememberAccount: boolean;
  rememberPassword: boolean;
}

export interface Recovery {
  challengeId: string | null;
  code: string;
  newPassword: string;
  rememberAccount: boolean;
  rememberPassword: boolean;
}

export const getStatus = () => invoke<Status>('get_client_account_status');
// The explicit refresh: the service is asked again for the account, its quotas and its notices.
export const refreshStatus = () => invoke<Status>('refresh_client_account');
export const getRegistrationOptions = () => invoke<Options | null>('get_client_registration_options');
export const getLoginPreferences = () => invoke<Preferences>('get_client_login_preferences');
// Answers the preferences read back; turning a choice off forgets what it kept at once.
export const setLoginPreferences = (username: string, rememberAccount: boolean, rememberPassword: boolean) =>
  invoke<Preferences>('set_client_login_preferences', { username, rememberAccount, rememberPassword });

export const login = (credentials: Credentials) => invoke<Status>('login_client_account', { ...credentials });
export const register = (credentials: Credentials) => invoke<Status>('register_client_account', { ...credentials });
export const loginRemembered = (username: string) => invoke<Status>('login_client_account_remembered', { username });
export const logout = () => invoke<Status>('logout_client_account');

export const requestPhoneLoginCode = (phone: string) => invoke<PhoneChallenge>('request_client_phone_login_code', { phone });
export const loginPhone = (challengeId: string | null, code: string) =>
  invoke<Status>('login_client_account_phone', { challengeId, code });
export const recoverPassword = (recovery: Recovery) => invoke<Status>('recover_client_account_password', { ...recovery });

export const updateProfile = (displayName: string) => invoke<User>('update_client_account_profile', { displayName });
export const requestBindingCode = (phone: string, password: string) =>
  invoke<PhoneChallenge>('request_client_phone_code', { phone, password });
export const bindPhone = (challengeId: string | null, code: string) => invoke<User>('bind_client_phone', { challengeId, code });

export const requestInitialPasswordCode = () => invoke<PhoneChallenge>('request_client_initial_password_code');
export const verifyInitialPasswordCode = (challengeId: string | null, code: string) =>
  invoke<unknown>('verify_client_initial_password_code', { challengeId, code });
export const setInitialPassword = (newPassword: string) => invoke<Status>('set_client_initial_password', { newPassword });
export const changePassword = (oldPassword: string, newPassword: string) =>
  invoke<Status>('change_client_account_password', { oldPassword, newPassword });

// `cacheOnly` answers the stored copy at once; without it the service is asked.
export const getPrivacyPolicy = (cacheOnly: boolean) => invoke<PolicyView>('get_privacy_policy', { cacheOnly });
// Opens a link of the policy shown (of that version) with the desktop's browser.
export const openPrivacyPolicyLink = (version: number, url: string) => invoke<null>('open_privacy_policy_link', { version, url });

export const onHeartbeat = (handler: (beat: Heartbeat) => void) =>
  listen<Heartbeat>('client-account://heartbeat', handler);

// ---- Community: the community group's card and its QR image, the makers' messages, feedback and account
// deletion. Every answer is decoded strictly: a reply of another shape is an error, never half-shown.

export type ContactCard = {
  revision: number;
  groupName: string;
  groupNumber: string;
  imageUrl: string;
  updatedAt: string;
  cached: boolean;
};
export type Message = {
  id: number;
  revision: number;
  body: string;
  reply: string | null;
  repliedAt: string | null;
  readAt: string | null;
};
export type MessagePage = { items: Message[]; next: number | null };

export class AnswerShapeError extends Error {}

type Record_ = Record<string, unknown>;
const isRecord = (value: unknown): value is Record_ => typeof value === 'object' && value !== null && !Array.isArray(value);
const isText = (value: unknown): value is string => typeof value === 'string';
const isCount = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0;
const textOrNull = (value: unknown): string | null => {
  if (value === undefined || value === null) return null;
  if (!isText(value)) throw new AnswerShapeError('a text field has another type');
  return value;
};
function exactKeys(record: Record_, keys: readonly string[], what: string) {
  const own = Object.keys(record);
  if (own.length !== keys.length || !keys.every((key) => own.includes(key))) throw new AnswerShapeError(`${what} has other keys`);
}

export function decodeContact(value: unknown): ContactCard {
  if (!isRecord(value)) throw new AnswerShapeError('the card is not a record');
  exactKeys(value, ['revision', 'groupName', 'groupNumber', 'imageUrl', 'updatedAt', 'cached'], 'the card');
  const ok =
    Number.isSafeInteger(value.revision) &&
    isText(value.groupName) &&
    isText(value.groupNumber) &&
    isText(value.imageUrl) &&
    isText(value.updatedAt) &&
    typeof value.cached === 'boolean';
  if (!ok) throw new AnswerShapeError('a card field has another type');
  return value as unknown as ContactCard;
}

export function decodeDataUrl(value: unknown): string {
  if (!isText(value) || !value.startsWith('data:image/png;base64,')) throw new AnswerShapeError('not a PNG data URL');
  return value;
}

// The service's page of messages: "items" and "next" (absent, null or 0 when there are no more).
export function decodeMessages(value: unknown): MessagePage {
  if (!isRecord(value) || !Array.isArray(value.items)) throw new AnswerShapeError('the messages are not a page');
  const next = value.next;
  if (next !== undefined && next !== null && !isCount(next)) throw new AnswerShapeError('the cursor is not a count');
  const items = value.items.map((item: unknown): Message => {
    if (!isRecord(item) || !isCount(item.id) || !isCount(item.revision)) throw new AnswerShapeError('a message is not a record');
    return {
      id: item.id,
      revision: item.revision,
      body: textOrNull(item.body) ?? '',
      reply: textOrNull(item.reply),
      repliedAt: textOrNull(item.replied_at),
      readAt: textOrNull(item.read_at),
    };
  });
  return { items, next: next ? (next as number) : null };
}

export function decodeChallenge(value: unknown): PhoneChallenge {
  if (!isRecord(value)) throw new AnswerShapeError('the challenge is not a record');
  exactKeys(value, ['challengeId', 'retryAfterSeconds', 'expiresInSeconds'], 'the challenge');
  if (!isText(value.challengeId) || !isCount(value.retryAfterSeconds) || !isCount(value.expiresInSeconds))
    throw new AnswerShapeError('a challenge field has another type');
  return value as unknown as PhoneChallenge;
}

// The signed-out status that a deletion answers.
export function decodeSignedOut(value: unknown): Status {
  if (!isRecord(value) || value.configured !== true || value.connectionStatus !== 'signed_out' || value.user !== null)
    throw new AnswerShapeError('the deletion did not answer a signed-out status');
  return { configured: true, connectionStatus: 'signed_out', user: null, usage: null };
}

function decodeRecord(value: unknown): Record_ {
  if (!isRecord(value)) throw new AnswerShapeError('the reply is not a record');
  return value;
}

export const getContactSettings = () => invoke<unknown>('get_contact_settings').then(decodeContact);
export const getContactImage = () => invoke<unknown>('get_contact_image').then(decodeDataUrl);
export const getMessages = (before: number) => invoke<unknown>('get_client_messages', { before }).then(decodeMessages);
export const readMessage = (id: number, revision: number) =>
  invoke<unknown>('read_client_message', { id, revision }).then(decodeRecord);
export const submitFeedback = (operationId: string, body: string, contact: string) =>
  invoke<unknown>('submit_client_feedback', { operationId, body, contact }).then(decodeRecord);
export const requestDeletionCode = () => invoke<unknown>('request_account_deletion_code').then(decodeChallenge);
export const deleteAccount = (password: string, challengeId: string, code: string) =>
  invoke<unknown>('delete_client_account', { password, challengeId, code }).then(decodeSignedOut);

// A random UUID in its 36-character form (version 4), for one submission of one unchanged feedback text.
export function newOperationId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
