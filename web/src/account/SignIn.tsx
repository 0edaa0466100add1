// The sign-in forms: password (with the remembered login), text-message code (with password recovery) and
// registration, as far as the service offers them.
import { Button, TextField } from '../ui';
import { CodeButton, RememberSwitches } from './parts';
import { bind, type AccountState, type Mode } from './useAccount';

function ModeChoice({ state }: { state: AccountState }) {
  const { mode, options } = state;
  const choice = (value: Mode, label: string) => (
    <Button tone={mode.value === value ? 'primary' : 'quiet'} onClick={() => mode.set(value)}>
      {label}
    </Button>
  );
  return (
    <div class="account-modes">
      {choice('password', '密码登录')}
      {options.phoneEnabled && choice('phone', '短信登录')}
      {options.passwordEnabled && choice('register', '注册')}
    </div>
  );
}

function PhoneSignIn({ state }: { state: AccountState }) {
  const { fields, challenge, actions } = state;
  return (
    <div>
      <TextField label="手机号" {...bind(fields.phone)} />
      <CodeButton label="获取验证码" wait={challenge.wait} onClick={actions.requestLoginCode} />
      <TextField label="验证码" {...bind(fields.code)} />
      <Button tone="primary" disabled={!challenge.id} onClick={actions.signInByPhone}>
        登录
      </Button>
      <TextField label="新密码（找回密码时填写）" type="password" {...bind(fields.newPassword)} />
      <Button disabled={!challenge.id} onClick={actions.recoverPassword}>
        找回密码并登录
      </Button>
    </div>
  );
}

function PasswordSignIn({ state }: { state: AccountState }) {
  const { fields, mode, prefs, actions } = state;
  return (
    <div>
      <TextField label="用户名" {...bind(fields.username)} />
      <TextField label="密码" type="password" {...bind(fields.password)} />
      <RememberSwitches state={state} />
      <Button tone="primary" onClick={actions.signIn}>
        {mode.value === 'register' ? '注册并登录' : '登录'}
      </Button>
      {mode.value === 'password' && prefs?.passwordSaved && fields.password.value === '' && (
        <Button onClick={actions.signInRemembered}>使用已保存的密码登录</Button>
      )}
    </div>
  );
}

export function SignIn({ state }: { state: AccountState }) {
  return (
    <div class="account-sign-in">
      <ModeChoice state={state} />
      {state.mode.value === 'phone' ? <PhoneSignIn state={state} /> : <PasswordSignIn state={state} />}
    </div>
  );
}
