// The signed-in account: who it is, the day's quotas, the display name, the phone binding while no phone is
// bound, the first password (by text-message code) or the password change, and sign-out.
import { Button, TextField } from '../ui';
import type { Status, User } from './api';
import { AccountDeletion, Messages } from './Community';
import { CodeButton, QuotaLine, RememberSwitches } from './parts';
import { bind, type AccountState } from './useAccount';

type Props = { state: AccountState; status: Status };

function PhoneBinding({ state }: { state: AccountState }) {
  const { fields, challenge, actions } = state;
  return (
    <div class="account-bind">
      <TextField label="绑定手机号" {...bind(fields.phone)} />
      <TextField label="账户密码" type="password" {...bind(fields.password)} />
      <CodeButton label="获取绑定验证码" wait={challenge.wait} onClick={actions.requestBindingCode} />
      <TextField label="绑定验证码" {...bind(fields.code)} />
      <Button disabled={!challenge.id} onClick={actions.bindPhone}>
        绑定手机
      </Button>
    </div>
  );
}

function InitialPassword({ state }: { state: AccountState }) {
  const { fields, challenge, actions } = state;
  return (
    <div class="account-initial">
      <CodeButton label="获取设置密码的验证码" wait={challenge.wait} onClick={actions.requestInitialPasswordCode} />
      <TextField label="短信验证码" {...bind(fields.code)} />
      <TextField label="设置密码" type="password" {...bind(fields.newPassword)} />
      <Button disabled={!challenge.id} onClick={actions.setInitialPassword}>
        设置密码
      </Button>
    </div>
  );
}

function PasswordChange({ state }: { state: AccountState }) {
  const { fields, actions } = state;
  return (
    <>
      <TextField label="当前密码" type="password" {...bind(fields.oldPassword)} />
      <TextField label="新密码" type="password" {...bind(fields.newPassword)} />
      <Button onClick={actions.changePassword}>修改密码</Button>
    </>
  );
}

function UserLine({ user }: { user: User }) {
  return (
    <p class="account-user">
      已登录：{user.displayName}（{user.username}）{user.phoneMasked ? ` · ${user.phoneMasked}` : ''}
    </p>
  );
}

export function SignedIn({ state, status }: Props) {
  const { fields, actions } = state;
  const user = status.user;
  return (
    <div class="account-signed-in">
      <div class="account-status-line">
        {status.connectionStatus === 'offline' ? <p class="account-note">暂时无法连接账号服务。</p> : user && <UserLine user={user} />}
        <Button tone="quiet" onClick={() => void actions.refresh()}>
          刷新
        </Button>
      </div>
      {status.usage && (
        <div class="account-usage">
          <QuotaLine name="AI 对话" quota={status.usage.ai} />
          <QuotaLine name="语音识别" quota={status.usage.asr} />
        </div>
      )}
      <TextField label="昵称" {...bind(fields.displayName)} />
      <Button onClick={actions.saveDisplayName}>保存昵称</Button>
      {user && !user.phoneMasked && user.phoneBindingAvailable && <PhoneBinding state={state} />}
      {user && !user.passwordSet ? <InitialPassword state={state} /> : <PasswordChange state={state} />}
      <RememberSwitches state={state} />
      <Button tone="quiet" onClick={actions.signOut}>
        退出登录
      </Button>
      {status.connectionStatus === 'online' && <Messages />}
      {status.connectionStatus === 'online' && (
        <AccountDeletion
          status={status}
          onDeleted={(next) => {
            actions.applyStatus(next, '账号已注销。');
            // The button pressed is gone and the page below it moved up: the section's start, where the
            // signed-out form and the note now stand, is brought into view.
            requestAnimationFrame(() =>
              document.getElementById('settings-account')?.closest('section')?.scrollIntoView?.({ block: 'start' }),
            );
          }}
        />
      )}
    </div>
  );
}
