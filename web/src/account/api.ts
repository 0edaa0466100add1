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
