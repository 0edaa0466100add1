// The account section of the settings page: the signed-in user with the day's quotas, the display name,
// the password change and sign-out; or the sign-in forms (password with the remembered login, text-message
// code, registration with the methods the service offers) and the privacy policy.
import { useEffect, useState } from 'preact/hooks';
import { BridgeError, invoke, listen } from '../bridge';
import { Button, Switch } from '../ui/controls';
import { accountProblem } from './messages';
import './account.css';

type Quota = { requestsRemaining: number; requestsLimit: number };
type Usage = { ai: Quota; asr: Quota };
type User = {
  username: string;
  displayName: string;
  phoneMasked: string | null;
  phoneBindingAvailable: boolean;
  passwordSet: boolean;
};
type Status = { configured: boolean; connectionStatus: string; user: User | null; usage: Usage | null };
type Preferences = { rememberAccount: boolean; rememberPassword: boolean; username: string; passwordSaved: boolean };
type Options = { passwordEnabled: boolean; phoneEnabled: boolean };
type Policy = { title: string; body: string; version: number };
type Mode = 'password' | 'phone' | 'register';
type PhoneChallenge = { challengeId: string; retryAfterSeconds: number; expiresInSeconds: number };
// A code the service sent: its challenge, when a new code may be asked for and when this one expires.
type Pending = { id: string; retryAt: number; expiresAt: number };

const codeOf = (error: unknown) => (error instanceof BridgeError ? error.code : String(error));

function Field(props: { label: string; value: string; onInput: (value: string) => void; type?: string }) {
  return (
    <label class="account-field">
      <span>{props.label}</span>
      <input
        type={props.type ?? 'text'}
        value={props.value}
        aria-label={props.label}
        onInput={(event) => props.onInput((event.target as HTMLInputElement).value)}
      />
    </label>
  );
}

// Asks the service for a text-message code; held back until the service lets a new one be asked for.
function CodeButton(props: { label: string; wait: number; onClick: () => void }) {
  return (
    <Button disabled={props.wait > 0} onClick={props.onClick}>
      {props.wait > 0 ? `${props.label}（${props.wait} 秒）` : props.label}
    </Button>
  );
}

function QuotaLine({ name, quota }: { name: string; quota: Quota }) {
  return (
    <p class="account-quota">
      {name}：今日剩余 {quota.requestsRemaining} / {quota.requestsLimit} 次
    </p>
  );
}

export function AccountSection() {
  const [status, setStatus] = useState<Status | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  // What a finished action tells the user when the status alone does not say it.
  const [note, setNote] = useState<string | null>(null);
  const [mode, setMode] = useState<Mode>('password');
  const [options, setOptions] = useState<Options>({ passwordEnabled: true, phoneEnabled: false });
  const [prefs, setPrefs] = useState<Preferences | null>(null);
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [rememberAccount, setRememberAccount] = useState(true);
  const [rememberPassword, setRememberPassword] = useState(true);
  const [phone, setPhone] = useState('');
  const [code, setCode] = useState('');
  const [pending, setPending] = useState<Pending | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [displayName, setDisplayName] = useState('');
  const [oldPassword, setOldPassword] = useState('');
  const [newPassword, setNewPassword] = useState('');
  const [policy, setPolicy] = useState<Policy | null>(null);

  const challenge = pending?.id ?? null;
  const wait = pending ? Math.max(0, Math.ceil((pending.retryAt - now) / 1000)) : 0;
  const startChallenge = (reply: PhoneChallenge) => {
    const at = Date.now();
    setNow(at);
    setPending({
      id: reply.challengeId,
      retryAt: at + reply.retryAfterSeconds * 1000,
      expiresAt: at + reply.expiresInSeconds * 1000,
    });
    setProblem(null);
  };
  // The two count-downs of a sent code; an expired code can no longer be sent, a new one must be asked for.
  useEffect(() => {
    if (!pending) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [pending]);
  useEffect(() => {
    if (!pending || now < pending.expiresAt) return;
    setPending(null);
    setCode('');
    setNote('验证码已过期，请重新获取。');
  }, [pending, now]);

  const fail = (error: unknown) => {
    setNote(null);
    setProblem(accountProblem(codeOf(error)));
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
    setPassword('');
    setCode('');
    if (next.user) setDisplayName(next.user.displayName);
  };
  const loadPreferences = () =>
    invoke<Preferences>('get_client_login_preferences')
      .then((view) => {
        setPrefs(view);
        setUsername(view.username);
        setRememberAccount(view.rememberAccount);
        setRememberPassword(view.rememberPassword);
      })
      .catch(() => {});

  useEffect(() => {
    invoke<Status>('get_client_account_status').then(show, fail);
    invoke<Options | null>('get_client_registration_options').then((next) => next && setOptions(next), () => {});
    loadPreferences();
    const stop = listen('client-account://heartbeat', (payload) => {
      const beat = payload as { invalidated: boolean; usage: Usage | null };
      setStatus((current) => {
        if (!current) return current;
        if (beat.invalidated) return { ...current, connectionStatus: 'signed_out', user: null, usage: null };
        return { ...current, usage: beat.usage };
      });
    });
    return stop;
  }, []);

  // Settles true once the new status is shown; a refusal is shown instead and the fields keep their input.
  const signedIn = (promise: Promise<Status>, after: string | null = null) =>
    promise.then(
      (next) => {
        show(next);
        setPending(null);
        setNote(after);
        loadPreferences();
        return true;
      },
      (error) => {
        fail(error);
        return false;
      },
    );
  const signIn = () =>
    signedIn(
      invoke<Status>(mode === 'register' ? 'register_client_account' : 'login_client_account', {
        username,
        password,
        rememberAccount,
        rememberPassword,
      }),
    );
  const requestCode = () =>
    invoke<PhoneChallenge>('request_client_phone_login_code', { phone }).then(startChallenge, fail);
  const showPolicy = () => {
    invoke<{ policy: Policy | null }>('get_privacy_policy', { cacheOnly: true })
      .then((view) => view.policy && setPolicy(view.policy))
      .catch(() => {});
    invoke<{ policy: Policy | null }>('get_privacy_policy', { cacheOnly: false })
      .then((view) => setPolicy(view.policy))
      .catch(fail);
  };

  const noteLine = note && (
    <p class="account-note" role="status">
      {note}
    </p>
  );
  const problemLine = problem && (
    <p class="settings-problem" role="alert">
      {problem}
    </p>
  );
  const policyView = policy && (
    <div class="account-policy" aria-label="隐私政策内容">
      <h3>{policy.title}</h3>
      <pre>{policy.body}</pre>
    </div>
  );

  let body;
  if (!status) {
    body = <p class="account-note">正在读取账户……</p>;
  } else if (status.connectionStatus === 'unconfigured') {
    body = <p class="account-note">账户服务未配置，AI 功能以访客身份使用。</p>;
  } else if (status.connectionStatus === 'online' || status.connectionStatus === 'offline') {
    const user = status.user;
    body = (
      <div class="account-signed-in">
        {status.connectionStatus === 'offline' && <p class="account-note">暂时无法连接账户服务。</p>}
        {user && (
          <p class="account-user">
            已登录：{user.displayName}（{user.username}）{user.phoneMasked ? ` · ${user.phoneMasked}` : ''}
          </p>
        )}
        {status.usage && (
          <div class="account-usage">
            <QuotaLine name="AI 对话" quota={status.usage.ai} />
            <QuotaLine name="语音识别" quota={status.usage.asr} />
          </div>
        )}
        <Field label="昵称" value={displayName} onInput={setDisplayName} />
        <Button
          onClick={() =>
            invoke<User>('update_client_account_profile', { displayName }).then(showUser, fail)
          }
        >
          保存昵称
        </Button>
        {user && !user.phoneMasked && user.phoneBindingAvailable && (
          <div class="account-bind">
            <Field label="绑定手机号" value={phone} onInput={setPhone} />
            <Field label="账户密码" type="password" value={password} onInput={setPassword} />
            <CodeButton
              label="获取绑定验证码"
              wait={wait}
              onClick={() =>
                invoke<PhoneChallenge>('request_client_phone_code', { phone, password }).then((reply) => {
                  startChallenge(reply);
                  setPassword('');
                }, fail)
              }
            />
            <Field label="绑定验证码" value={code} onInput={setCode} />
            <Button
              disabled={!challenge}
              onClick={() =>
                invoke<User>('bind_client_phone', { challengeId: challenge, code }).then((next) => {
                  showUser(next);
                  setPending(null);
                }, fail)
              }
            >
              绑定手机
            </Button>
          </div>
        )}
        {user && !user.passwordSet ? (
          <div class="account-initial">
            <CodeButton
              label="获取设置密码的验证码"
              wait={wait}
              onClick={() => invoke<PhoneChallenge>('request_client_initial_password_code').then(startChallenge, fail)}
            />
            <Field label="短信验证码" value={code} onInput={setCode} />
            <Field label="设置密码" type="password" value={newPassword} onInput={setNewPassword} />
            <Button
              disabled={!challenge}
              onClick={() =>
                invoke('verify_client_initial_password_code', { challengeId: challenge, code })
                  .then(
                    () => signedIn(invoke<Status>('set_client_initial_password', { newPassword })),
                    (error) => {
                      fail(error);
                      return false;
                    },
                  )
                  .then((done) => done && setNewPassword(''))
              }
            >
              设置密码
            </Button>
          </div>
        ) : (
          <>
            <Field label="当前密码" type="password" value={oldPassword} onInput={setOldPassword} />
            <Field label="新密码" type="password" value={newPassword} onInput={setNewPassword} />
            <Button
              onClick={() =>
                // The service ends every session of the account on a change: the user signs in anew.
                signedIn(
                  invoke<Status>('change_client_account_password', { oldPassword, newPassword }),
                  '密码已修改，请用新密码重新登录。',
                ).then((done) => {
                  if (!done) return;
                  setOldPassword('');
                  setNewPassword('');
                })
              }
            >
              修改密码
            </Button>
          </>
        )}
        <Button tone="quiet" onClick={() => signedIn(invoke<Status>('logout_client_account'))}>
          退出登录
        </Button>
      </div>
    );
  } else {
    body = (
      <div class="account-sign-in">
        <div class="account-modes">
          <Button tone={mode === 'password' ? 'primary' : 'quiet'} onClick={() => setMode('password')}>
            密码登录
          </Button>
          {options.phoneEnabled && (
            <Button tone={mode === 'phone' ? 'primary' : 'quiet'} onClick={() => setMode('phone')}>
              短信登录
            </Button>
          )}
          {options.passwordEnabled && (
            <Button tone={mode === 'register' ? 'primary' : 'quiet'} onClick={() => setMode('register')}>
              注册
            </Button>
          )}
        </div>
        {mode === 'phone' ? (
          <div>
            <Field label="手机号" value={phone} onInput={setPhone} />
            <CodeButton label="获取验证码" wait={wait} onClick={requestCode} />
            <Field label="验证码" value={code} onInput={setCode} />
            <Button
              tone="primary"
              disabled={!challenge}
              onClick={() => signedIn(invoke<Status>('login_client_account_phone', { challengeId: challenge, code }))}
            >
              登录
            </Button>
            <Field label="新密码（找回密码时填写）" type="password" value={newPassword} onInput={setNewPassword} />
            <Button
              disabled={!challenge}
              onClick={() =>
                signedIn(
                  invoke<Status>('recover_client_account_password', {
                    challengeId: challenge,
                    code,
                    newPassword,
                    rememberAccount,
                    rememberPassword,
                  }),
                ).then((done) => done && setNewPassword(''))
              }
            >
              找回密码并登录
            </Button>
          </div>
        ) : (
          <div>
            <Field label="用户名" value={username} onInput={setUsername} />
            <Field label="密码" type="password" value={password} onInput={setPassword} />
            <div class="account-remember">
              <span>记住账户</span>
              <Switch label="记住账户" checked={rememberAccount} onChange={setRememberAccount} />
              <span>记住密码</span>
              <Switch label="记住密码" checked={rememberPassword} onChange={setRememberPassword} />
            </div>
            <Button tone="primary" onClick={signIn}>
              {mode === 'register' ? '注册并登录' : '登录'}
            </Button>
            {mode === 'password' && prefs?.passwordSaved && password === '' && (
              <Button onClick={() => signedIn(invoke<Status>('login_client_account_remembered', { username }))}>
                使用已保存的密码登录
              </Button>
            )}
          </div>
        )}
      </div>
    );
  }

  return (
    <section class="settings-section" aria-labelledby="settings-account">
      <h2 id="settings-account">账户</h2>
      {body}
      {noteLine}
      {problemLine}
      <Button tone="quiet" onClick={showPolicy}>
        隐私政策
      </Button>
      {policyView}
    </section>
  );
}
