// The account section of the settings page: the signed-in user with the day's quotas, the display name,
// the password change and sign-out; or the sign-in forms (password with the remembered login, text-message
// code, registration with the methods the service offers) and the privacy policy.
import { Button, ProblemLine } from '../ui';
import { ContactCardButton, Feedback } from './Community';
import { PolicyView } from './parts';
import { SignedIn } from './SignedIn';
import { SignIn } from './SignIn';
import { useAccount, type AccountState } from './useAccount';
import './account.css';

function Body({ state }: { state: AccountState }) {
  const { status, problem, prefsRead } = state;
  // A status that could not be read says why below; "reading" would wait for ever.
  if (!status || !prefsRead) return problem ? null : <p class="account-note">正在读取账号……</p>;
  if (status.connectionStatus === 'unconfigured') return <p class="account-note">账号服务未配置，AI 功能以访客身份使用。</p>;
  if (status.connectionStatus === 'online' || status.connectionStatus === 'offline') return <SignedIn state={state} status={status} />;
  return <SignIn state={state} />;
}

export function AccountSection() {
  const state = useAccount();
  const { note, problem, policy, policyCached, actions } = state;
  return (
    <section class="settings-section panel" aria-labelledby="settings-account">
      <h2 id="settings-account">账号</h2>
      <Body state={state} />
      {note && (
        <p class="account-note" role="status">
          {note}
        </p>
      )}
      <ProblemLine problem={problem ? { text: problem } : null} />
      <div class="account-links">
        <Button tone="quiet" onClick={actions.showPolicy}>
          隐私政策
        </Button>
        <ContactCardButton />
      </div>
      {policy && <PolicyView policy={policy} cached={policyCached} onLink={actions.openPolicyLink} />}
      {state.status && state.status.connectionStatus !== 'unconfigured' && <Feedback />}
    </section>
  );
}
