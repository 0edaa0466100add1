// Small pieces of the account section: the code button with its count-down, a quota line, the two
// remembering switches, the policy.
import { Markdown } from '../markdown/markdown';
import { Button, Switch } from '../ui';
import type { Policy, Quota } from './api';
import type { AccountState } from './useAccount';

// Asks the service for a text-message code; held back until the service lets a new one be asked for.
export function CodeButton(props: { label: string; wait: number; onClick: () => void }) {
  return (
    <Button disabled={props.wait > 0} onClick={props.onClick}>
      {props.wait > 0 ? `${props.label}（${props.wait} 秒）` : props.label}
    </Button>
  );
}

export function QuotaLine({ name, quota }: { name: string; quota: Quota }) {
  return (
    <p class="account-quota">
      {name}：今日剩余 {quota.requestsRemaining} / {quota.requestsLimit} 次
    </p>
  );
}

// Remembering the account (its name, to prefill the sign-in) and its password (to sign in without typing
// it): stored as soon as a switch moves. The password is remembered only with the account.
export function RememberSwitches({ state }: { state: AccountState }) {
  const { fields, actions } = state;
  const account = fields.rememberAccount.value;
  const password = fields.rememberPassword.value;
  return (
    <div class="account-remember">
      <span>记住账号</span>
      <Switch label="记住账号" checked={account} onChange={(next) => void actions.saveRemembering(next, password)} />
      <span>记住密码</span>
      <Switch label="记住密码" checked={password} disabled={!account} onChange={(next) => void actions.saveRemembering(account, next)} />
    </div>
  );
}

// The policy as the service publishes it: its title, who runs the service and how to reach them, its
// dates and version, then its text; a link in it opens in the desktop's browser.
export function PolicyView({ policy, cached, onLink }: { policy: Policy; cached: boolean; onLink: (href: string) => void }) {
  return (
    <div class="account-policy" role="region" aria-label="隐私政策内容">
      <h3>{policy.title}</h3>
      <dl class="account-policy-facts">
        <dt>运营方</dt>
        <dd>{policy.operatorName}</dd>
        <dt>联系邮箱</dt>
        <dd>{policy.contactEmail}</dd>
        <dt>生效日期</dt>
        <dd>{policy.effectiveDate}</dd>
        <dt>发布时间</dt>
        <dd>{policy.publishedAt}</dd>
        <dt>版本</dt>
        <dd>{policy.version}</dd>
      </dl>
      {cached && <p class="account-note">暂时无法连接服务，显示的是上次保存的版本。</p>}
      <div class="account-policy-body">
        <Markdown text={policy.body} onLink={onLink} />
      </div>
    </div>
  );
}
