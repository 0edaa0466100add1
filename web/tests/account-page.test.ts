// The account section of the settings page against a fake native side that keeps one account, the
// remembered login and the day's quotas as the account client does.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const harness = new PageHarness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

const quota = { requestsUsed: 1, requestsLimit: 20, requestsRemaining: 19 };
const usage = { day: '2026-01-01', resetsAt: null, ai: quota, asr: { ...quota, requestsRemaining: 7 } };

class FakeAccount {
  signedIn = false;
  remembered = { rememberAccount: true, rememberPassword: true, username: '', password: '' };

  status() {
    return this.signedIn
      ? {
          configured: true,
          connectionStatus: 'online',
          user: { id: 1, username: 'mika', displayName: '小明', phoneMasked: null, passwordSet: true },
          usage,
        }
      : { configured: true, connectionStatus: 'signed_out', user: null, usage: null };
  }
  view() {
    const r = this.remembered;
    return {
      rememberAccount: r.rememberAccount,
      rememberPassword: r.rememberPassword,
      username: r.rememberAccount ? r.username : '',
      passwordSaved: r.rememberPassword && r.password !== '',
    };
  }

  answer = (command: string, args: Record<string, unknown>): FakeAnswer => {
    switch (command) {
      case 'get_workbench_page':
        return ok({ page: 'settings', revision: 1 });
      case 'get_client_account_status':
        return ok(this.status());
      case 'get_client_registration_options':
        return ok({ passwordEnabled: true, phoneEnabled: false, phoneVerificationEnabled: false, verification: 'none' });
      case 'get_client_login_preferences':
        return ok(this.view());
      case 'login_client_account':
        if (args.username !== 'mika' || args.password !== 'secret123') return refuse('client_account_unauthorized');
        this.signedIn = true;
        if (args.rememberAccount)
          this.remembered = { rememberAccount: true, rememberPassword: Boolean(args.rememberPassword), username: 'mika', password: args.rememberPassword ? 'secret123' : '' };
        return ok(this.status());
      case 'login_client_account_remembered':
        if (!this.view().passwordSaved || args.username !== this.remembered.username) return refuse('client_login_memory_missing');
        this.signedIn = true;
        return ok(this.status());
      case 'logout_client_account':
        this.signedIn = false;
        return ok({ ...this.status(), logoutRevocationPending: false });
      default:
        return ok(null);
    }
  };
}

describe('the account section', () => {
  it('signs in by password, shows the quotas, signs out and signs in again with the remembered login', async () => {
    const native = new FakeAccount();
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const section = page.locator('section[aria-labelledby="settings-account"]');
    await expect.poll(() => section.textContent(), { timeout: 20000 }).toContain('密码登录');

    await section.getByLabel('用户名', { exact: true }).fill('mika');
    await section.getByLabel('密码', { exact: true }).fill('wrong');
    await section.getByRole('button', { name: '登录', exact: true }).click();
    await expect.poll(() => section.getByRole('alert').textContent()).toContain('用户名或密码不正确');
    expect(await page.content()).not.toContain('client_account_unauthorized');

    await section.getByLabel('密码', { exact: true }).fill('secret123');
    await section.getByRole('button', { name: '登录', exact: true }).click();
    await expect.poll(() => section.textContent()).toContain('已登录：小明（mika）');
    expect(await section.textContent()).toContain('语音识别：今日剩余 7 / 20 次');
    expect(calls.find((call) => call.command === 'login_client_account')?.args).toMatchObject({
      username: 'mika',
      rememberAccount: true,
      rememberPassword: true,
    });

    await section.getByRole('button', { name: '退出登录' }).click();
    await expect.poll(() => section.textContent()).toContain('使用已保存的密码登录');
    expect(await section.getByLabel('用户名', { exact: true }).inputValue()).toBe('mika');
    expect(await page.content()).not.toContain('secret123');
    await section.getByRole('button', { name: '使用已保存的密码登录' }).click();
    await expect.poll(() => section.textContent()).toContain('已登录：小明（mika）');
    await page.close();
  });
});
