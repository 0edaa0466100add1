// The account section's state: the status the service answered, the form fields (shared by the forms, so
// that switching forms keeps what was typed), the text-message code in flight, and the actions. Every
// refusal is shown as a sentence; a sign-in, sign-out or password change shows the status it answers.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import { useShown } from '../shown';
import * as account from './api';
import type { Options, PhoneChallenge, Policy, Preferences, Status, User } from './api';
import { accountProblem } from './messages';

export type Mode = 'password' | 'phone' | 'register';

export interface Field<T> {
  value: T;
  set: (value: T) => void;
}

function useField<T>(initial: T): Field<T> {
  const [value, set] = useState<T>(initial);
  return { value, set };
}

// A text field's value and its change, as the kit's fields take them.
export const bind = (field: Field<string>) => ({ value: field.value, onInput: field.set });

// A code the service sent: its challenge, when a new code may be asked for and when this one expires.
type Pending = { id: string; retryAt: number; expiresAt: number };

// The two count-downs of a sent code: the seconds until a new one may be asked for, and its expiry, after
// which it can no longer be sent and `onExpired` tells the user to ask for a new one.
export function useChallenge(onExpired: () => void) {
  const [pending, setPending] = useState<Pending | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const start = (reply: PhoneChallenge) => {
    const at = Date.now();
    setNow(at);
    setPending({
      id: reply.challengeId,
      retryAt: at + reply.retryAfterSeconds * 1000,
      expiresAt: at + reply.expiresInSeconds * 1000,
    });
  };
  // The countdown ticks only while it is seen; shown again it jumps to the time left at once. A plain
  // interval: each tick reads the clock, and one that comes late (a busy machine, a clock moved on) expires the
  // code as surely as an early one.
  const shown = useShown();
  useEffect(() => {
    if (!pending || !shown) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [pending, shown]);
  useEffect(() => {
    if (!pending || now < pending.expiresAt) return;
    setPending(null);
    onExpired();
  }, [pending, now]);
  return {
    id: pending?.id ?? null,
    wait: pending ? Math.max(0, Math.ceil((pending.retryAt - now) / 1000)) : 0,
    // The seconds the code stays valid; 0 without one.
    left: pending ? Math.max(0, Math.ceil((pending.expiresAt - now) / 1000)) : 0,
    start,
    end: () => setPending(null),
  };
}

export function useAccount() {
  const [status, setStatus] = useState<Status | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  // What a finished action tells the user when the status alone does not say it.
  const [note, setNote] = useState<string | null>(null);
  const mode = useField<Mode>('password');
  const [options, setOptions] = useState<Options>({ passwordEnabled: true, phoneEnabled: false });
  const [prefs, setPrefs] = useState<Preferences | null>(null);
  // The sign-in form waits for the remembered login: a late answer would overwrite what the user typed.
  const [prefsRead, setPrefsRead] = useState(false);
  const [policy, setPolicy] = useState<Policy | null>(null);
  // The policy shown is the stored copy: the service could not be asked.
  const [policyCached, setPolicyCached] = useState(false);
  // The newest showing of the policy: an answer of an older one, or the stored copy answering after the
  // service did, must not replace what the service answered last.
  const policyRequest = useRef(0);
  const fields = {
    username: useField(''),
    password: useField(''),
    rememberAccount: useField(true),
    rememberPassword: useField(true),
    phone: useField(''),
    code: useField(''),
    displayName: useField(''),
    oldPassword: useField(''),
    newPassword: useField(''),
  };
  const challenge = useChallenge(() => {
    fields.code.set('');
    setNote('验证码已过期，请重新获取。');
  });

  const startChallenge = (reply: PhoneChallenge) => {
    challenge.start(reply);
    setProblem(null);
  };
  const fail = (error: unknown) => {
    setNote(null);
    setProblem(accountProblem(errorCode(error)));
  };
  // A user record the service answered (binding, display name): the status shows it, an old refusal goes.
  const showUser = (next: User) => {
    setStatus((current) => (current ? { ...current, user: next } : current));
    setProblem(null);
  };
  const show = (next: Status | null) => {
    if (!next) return;
    setStatus(next);
    setProblem(null);
    fields.password.set('');
    fields.code.set('');
    if (next.user) fields.displayName.set(next.user.displayName);
  };
  const loadPreferences = () =>
    account
      .getLoginPreferences()
      .then((view) => {
        setPrefs(view);
        fields.username.set(view.username);
        fields.rememberAccount.set(view.rememberAccount);
        fields.rememberPassword.set(view.rememberPassword);
      })
      .catch(logFailure('reading the login preferences'))
      .finally(() => setPrefsRead(true));

  useEffect(() => {
    account.getStatus().then(show, fail);
    account.getRegistrationOptions().then((next) => next && setOptions(next), logFailure('reading the registration options'));
    loadPreferences();
    return account.onHeartbeat((beat) => {
      setStatus((current) => {
        if (!current) return current;
        if (beat.invalidated) return { ...current, connectionStatus: 'signed_out', user: null, usage: null };
        return { ...current, usage: beat.usage };
      });
    });
  }, []);

  // Settles true once the new status is shown; a refusal is shown instead and the fields keep their input.
  const signedIn = (promise: Promise<Status>, after: string | null = null) =>
    promise.then(
      (next) => {
        show(next);
        challenge.end();
        setNote(after);
        loadPreferences();
        return true;
      },
      (error) => {
        fail(error);
        return false;
      },
    );

  const { username, password, rememberAccount, rememberPassword, phone, code, displayName, oldPassword, newPassword } = fields;
  const actions = {
    signIn: () => {
      const credentials = {
        username: username.value,
        password: password.value,
        rememberAccount: rememberAccount.value,
        rememberPassword: rememberPassword.value,
      };
      return signedIn(mode.value === 'register' ? account.register(credentials) : account.login(credentials));
    },
    signInRemembered: () => signedIn(account.loginRemembered(username.value)),
    requestLoginCode: () => account.requestPhoneLoginCode(phone.value).then(startChallenge, fail),
    signInByPhone: () => signedIn(account.loginPhone(challenge.id, code.value)),
    recoverPassword: () =>
      signedIn(
        account.recoverPassword({
          challengeId: challenge.id,
          code: code.value,
          newPassword: newPassword.value,
          rememberAccount: rememberAccount.value,
          rememberPassword: rememberPassword.value,
        }),
      ).then((done) => done && newPassword.set('')),
    saveDisplayName: () => account.updateProfile(displayName.value).then(showUser, fail),
    // The account password proves the binding; it leaves the form once the code is on its way.
    requestBindingCode: () =>
      account.requestBindingCode(phone.value, password.value).then((reply) => {
        startChallenge(reply);
        password.set('');
      }, fail),
    bindPhone: () =>
      account.bindPhone(challenge.id, code.value).then((next) => {
        showUser(next);
        challenge.end();
      }, fail),
    requestInitialPasswordCode: () => account.requestInitialPasswordCode().then(startChallenge, fail),
    // The code is confirmed first; only then is the first password set.
    setInitialPassword: () =>
      account
        .verifyInitialPasswordCode(challenge.id, code.value)
        .then(
          () => signedIn(account.setInitialPassword(newPassword.value)),
          (error) => {
            fail(error);
            return false;
          },
        )
        .then((done) => done && newPassword.set('')),
    // The service ends every session of the account on a change: the user signs in anew.
    changePassword: () =>
      signedIn(account.changePassword(oldPassword.value, newPassword.value), '密码已修改，请用新密码重新登录。').then((done) => {
        if (!done) return;
        oldPassword.set('');
        newPassword.set('');
      }),
    signOut: () => signedIn(account.logout()),
    // The service is asked again; what the user is typing stays.
    refresh: () =>
      account.refreshStatus().then((next) => {
        setStatus(next);
        setProblem(null);
        setNote(next.connectionStatus === 'offline' ? null : '账号状态已刷新。');
      }, fail),
    // The two remembering choices are stored at once (for the signed-in account, or for the name typed);
    // the switches show what was stored, and go back when it was refused.
    saveRemembering: (nextAccount: boolean, nextPassword: boolean) => {
      const before = [rememberAccount.value, rememberPassword.value] as const;
      rememberAccount.set(nextAccount);
      rememberPassword.set(nextAccount && nextPassword);
      const name = status?.user?.username ?? username.value;
      return account.setLoginPreferences(name, nextAccount, nextPassword).then(
        (view) => {
          setPrefs(view);
          rememberAccount.set(view.rememberAccount);
          rememberPassword.set(view.rememberPassword);
          setProblem(null);
        },
        (error) => {
          rememberAccount.set(before[0]);
          rememberPassword.set(before[1]);
          fail(error);
        },
      );
    },
    // A status another part of the section answered (the deletion's signed-out status). The remembered
    // login is read again: a deletion forgets the deleted account's, which the form must not offer meanwhile.
    applyStatus: (next: Status, text: string) => {
      setPrefs(null);
      fields.username.set('');
      show(next);
      setNote(text);
      loadPreferences();
    },
    openPolicyLink: (url: string) => {
      if (policy) account.openPrivacyPolicyLink(policy.version, url).catch(fail);
    },
    // The stored copy shows at once; the service's answer replaces it, in whichever order the two come.
    showPolicy: () => {
      const request = ++policyRequest.current;
      let serviceAnswered = false;
      account
        .getPrivacyPolicy(true)
        .then((view) => {
          if (request !== policyRequest.current || serviceAnswered || !view.policy) return;
          setPolicy(view.policy);
          setPolicyCached(true);
        })
        .catch(logFailure('reading the stored privacy policy'));
      account
        .getPrivacyPolicy(false)
        .then((view) => {
          if (request !== policyRequest.current) return;
          serviceAnswered = true;
          setPolicy(view.policy);
          setPolicyCached(view.cached);
          if (!view.policy) setNote('服务暂未发布隐私政策。');
        })
        .catch((error) => {
          if (request === policyRequest.current) fail(error);
        });
    },
  };

  return { status, problem, note, mode, options, prefs, prefsRead, policy, policyCached, fields, challenge: { id: challenge.id, wait: challenge.wait }, actions };
}

export type AccountState = ReturnType<typeof useAccount>;
