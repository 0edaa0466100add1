// Small pieces of the account section: the code button with its count-down, a quota line, the policy.
import { Button } from '../ui';
import type { Policy, Quota } from './api';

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

export function PolicyView({ policy }: { policy: Policy }) {
  return (
    <div class="account-policy" aria-label="隐私政策内容">
      <h3>{policy.title}</h3>
      <pre>{policy.body}</pre>
    </div>
  );
}
