// The account section of the settings page against a fake native side that keeps one account, the
// remembered login and the day's quotas as the account client does.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { answersRead, HeldStore, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const harness = new PageHarness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

const quota = { requestsUsed: 1, requestsLimit: 20, requestsRemaining: 19 };
const usage = { day: '2026-01-01', resetsAt: null, ai: quota, asr: { ...quota, requestsRemaining: 7 } };

class FakeAccount {
  signedIn = false;
  asrRemaining = 7;
  remembered = { rememberAccount: true, rememberPassword: true, username: '', password: '' };

  status() {
    return this.signedIn
      ? {
          configured: true,
          connectionStatus: 'online',
          user: { id: 1, username: 'mika', displayName: '小明', phoneMasked: null, passwordSet: true },
          usage: { ...usage, asr: { ...usage.asr, requestsRemaining: this.asrRemaining } },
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

  answer = (command: string, args: Record<string, unknown>): FakeAnswer | Promise<FakeAnswer> => {
    switch (command) {
      case 'get_workbench_page':
        return ok({ page: 'settings', revision: 1 });
      case 'get_client_account_status':
        return ok(this.status());
      case 'get_client_registration_options':
        return ok({ passwordEnabled: true, phoneEnabled: false, phoneVerificationEnabled: false, verification: 'none' });
      case 'get_client_login_preferences':
        return this.preferencesReads.answer(() => ok(this.view()));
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
      case 'set_client_login_preferences': {
        if (this.preferencesRefusal) return refuse(this.preferencesRefusal);
        const keepPassword = args.rememberPassword && String(args.username).trim() === this.remembered.username;
        this.remembered = args.rememberAccount
          ? { rememberAccount: true, rememberPassword: Boolean(args.rememberPassword), username: String(args.username).trim(), password: keepPassword ? this.remembered.password : '' }
          : { rememberAccount: false, rememberPassword: false, username: '', password: '' };
        return ok(this.view());
      }
      case 'refresh_client_account':
        return ok(this.status());
      case 'get_privacy_policy':
        // The stored copy answers only when the test lets it, after the page has the service's answer: the
        // order in which a slow disk read would put the stored copy over the service's newer answer.
        if (args.cacheOnly)
          return this.storedHeld.then(() => {
            this.storedSent = true;
            return ok({ policy: POLICY, cached: true });
          });
        return ok({ policy: POLICY, cached: false });
      case 'open_privacy_policy_link':
        return this.linkAnswer;
      default:
        return ok(null);
    }
  };
  preferencesRefusal: string | null = null;
  preferencesReads = new HeldStore();
  storedSent = false;
  releaseStored: () => void = () => {};
  private storedHeld = new Promise<void>((done) => (this.releaseStored = done));
  linkAnswer: FakeAnswer = ok(null);
}

const POLICY = {
  version: 3,
  title: 'Tavolet 隐私政策',
  body: '# 我们收集什么\n\n只收集登录所需的信息。完整条款见[隐私条款全文](https://example.com/privacy/full)。',
  operatorName: '小桌科技',
  contactEmail: 'privacy@example.com',
  effectiveDate: '2026-01-01',
  publishedAt: '2025-12-20T08:00:00Z',
};

describe('the account section', () => {
  it('signs in by password, shows the quotas, signs out and signs in again with the remembered login', async () => {
    const native = new FakeAccount();
    // The remembered login answers after the status: what the user types is not overwritten by it.
    native.preferencesReads.hold();
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    await answersRead(page, 'get_client_account_status', 1);
    native.preferencesReads.release();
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

describe('the account section, signed in', () => {
  it('stores the remembering choices as they change and puts a refused one back, in words', async () => {
    const native = new FakeAccount();
    native.signedIn = true;
    native.remembered = { rememberAccount: true, rememberPassword: true, username: 'mika', password: 'secret123' };
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const section = page.locator('section[aria-labelledby="settings-account"]');
    await expect.poll(() => section.textContent(), { timeout: 20000 }).toContain('已登录：小明（mika）');
    const account = section.getByRole('switch', { name: '记住账号' });
    const password = section.getByRole('switch', { name: '记住密码' });
    await expect.poll(() => password.getAttribute('aria-checked')).toBe('true');

    await password.click();
    await expect.poll(() => native.remembered.password).toBe('');
    expect(calls.filter((c) => c.command === 'set_client_login_preferences').at(-1)?.args).toEqual({
      username: 'mika',
      rememberAccount: true,
      rememberPassword: false,
    });
    expect(await password.getAttribute('aria-checked')).toBe('false');

    await account.click();
    await expect.poll(() => native.remembered.rememberAccount).toBe(false);
    expect(await password.isDisabled()).toBe(true);

    native.preferencesRefusal = 'client_login_memory_write_failed';
    await account.click();
    await expect.poll(() => section.getByRole('alert').textContent()).toContain('没能保存登录偏好');
    expect(await account.getAttribute('aria-checked')).toBe('false');
    expect(await page.content()).not.toContain('client_login_memory_write_failed');
    await page.close();
  });

  it('refreshes the account on request and opens a link of the policy it shows', async () => {
    const native = new FakeAccount();
    native.signedIn = true;
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const section = page.locator('section[aria-labelledby="settings-account"]');
    await expect.poll(() => section.textContent(), { timeout: 20000 }).toContain('语音识别：今日剩余 7 / 20 次');

    native.asrRemaining = 3;
    await section.getByRole('button', { name: '刷新' }).click();
    await expect.poll(() => section.textContent()).toContain('语音识别：今日剩余 3 / 20 次');
    expect(calls.filter((c) => c.command === 'refresh_client_account')).toHaveLength(1);

    await section.getByRole('button', { name: '隐私政策' }).click();
    const policy = section.getByRole('region', { name: '隐私政策内容' });
    await expect.poll(() => policy.textContent()).toContain('小桌科技');
    const text = await policy.textContent();
    for (const shown of ['Tavolet 隐私政策', 'privacy@example.com', '2026-01-01', '2025-12-20T08:00:00Z', '只收集登录所需的信息']) expect(text).toContain(shown);
    // The service's answer (not the stored copy that came after it) is what stays.
    await expect.poll(() => calls.filter((c) => c.command === 'get_privacy_policy').length).toBe(2);
    native.releaseStored();
    await answersRead(page, 'get_privacy_policy', 2);
    expect(native.storedSent).toBe(true);
    expect(await policy.textContent()).not.toContain('显示的是上次保存的版本');

    await policy.getByRole('link', { name: '隐私条款全文' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'open_privacy_policy_link').at(-1)?.args).toEqual({
      version: 3,
      url: 'https://example.com/privacy/full',
    });
    native.linkAnswer = refuse('privacy_policy_link_failed');
    await policy.getByRole('link', { name: '隐私条款全文' }).press('Enter');
    await expect.poll(() => section.getByRole('alert').textContent()).toContain('没能用浏览器打开这个链接');
    await page.close();
  });
});

// A fake native side for the phone, password and profile flows: each command answers what `replies` gives
// for it (a function of the arguments), else what a signed-in account with a bound phone would get.
const CHALLENGE = 'challenge_0123456789abcdefghijklmnop';
type User = { id: number; username: string; displayName: string; phoneMasked: string | null; phoneBindingAvailable: boolean; passwordSet: boolean };
const mika = (over: Partial<User> = {}): User => ({
  id: 1,
  username: 'mika',
  displayName: '小明',
  phoneMasked: '138****0000',
  phoneBindingAvailable: true,
  passwordSet: true,
  ...over,
});
const online = (user: User) => ({ configured: true, connectionStatus: 'online', user, usage });
const signedOut = { configured: true, connectionStatus: 'signed_out', user: null, usage: null };

function native(start: object, replies: Record<string, (args: Record<string, unknown>) => FakeAnswer>) {
  return (command: string, args: Record<string, unknown>): FakeAnswer => {
    const reply = replies[command];
    if (reply) return reply(args);
    switch (command) {
      case 'get_workbench_page':
        return ok({ page: 'settings', revision: 1 });
      case 'get_client_account_status':
        return ok(start);
      case 'get_client_registration_options':
        return ok({ passwordEnabled: true, phoneEnabled: true, phoneVerificationEnabled: true, verification: 'sms' });
      case 'get_client_login_preferences':
        return ok({ rememberAccount: true, rememberPassword: false, username: '', passwordSaved: false });
      default:
        return ok(null);
    }
  };
}

// Sends one form: the answer's text (never its code) appears in the section's alert line.
async function expectProblem(section: Locator, page: Page, text: string, code: string) {
  await expect.poll(() => section.getByRole('alert').textContent()).toContain(text);
  expect(await page.content()).not.toContain(code);
}

const argsOf = (calls: { command: string; args: Record<string, unknown> }[], command: string) =>
  calls.filter((call) => call.command === command).map((call) => call.args);

async function openSection(answer: ReturnType<typeof native>, ready: string) {
  const { page, calls } = await harness.open('launcher', answer);
  page.setDefaultTimeout(10000);
  const section = page.locator('section[aria-labelledby="settings-account"]');
  await expect.poll(() => section.textContent(), { timeout: 20000 }).toContain(ready);
  return { page, calls, section };
}

describe('the phone and password flows of the account section', () => {
  it('signs in by text-message code, showing each refusal in words', async () => {
    const codeErrors: Record<string, string> = { '111111': 'client_phone_code_incorrect', '222222': 'client_phone_code_expired' };
    const { page, calls, section } = await openSection(
      native(signedOut, {
        request_client_phone_login_code: (args) =>
          /^1[3-9]\d{9}$/.test(String(args.phone))
            ? ok({ challengeId: CHALLENGE, retryAfterSeconds: 60, expiresInSeconds: 300 })
            : refuse('client_phone_input_invalid'),
        login_client_account_phone: (args) =>
          codeErrors[String(args.code)] ? refuse(codeErrors[String(args.code)]) : ok(online(mika())),
      }),
      '短信登录',
    );
    await page.clock.install();
    await section.getByRole('button', { name: '短信登录' }).click();
    const signIn = section.getByRole('button', { name: '登录', exact: true });
    const ask = section.getByRole('button', { name: '获取验证码' });
    expect(await signIn.isDisabled()).toBe(true);

    await section.getByLabel('手机号', { exact: true }).fill('+8613800000000');
    await section.getByRole('button', { name: '获取验证码' }).click();
    await expectProblem(section, page, '请输入正确的手机号和 6 位验证码', 'client_phone_input_invalid');

    await section.getByLabel('手机号', { exact: true }).fill('13800000000');
    await ask.click();
    await expect.poll(() => signIn.isDisabled()).toBe(false);
    expect(argsOf(calls, 'request_client_phone_login_code').at(-1)).toEqual({ phone: '13800000000' });
    // A new code only once the service allows it.
    expect(await ask.textContent()).toContain('（60 秒）');
    expect(await ask.isDisabled()).toBe(true);
    await page.clock.fastForward(60_000);
    await expect.poll(() => ask.isDisabled()).toBe(false);

    for (const [code, text] of [
      ['111111', '验证码不正确。'],
      ['222222', '验证码已过期，请重新获取。'],
    ]) {
      await section.getByLabel('验证码', { exact: true }).fill(code);
      await signIn.click();
      await expectProblem(section, page, text, codeErrors[code]);
    }
    await section.getByLabel('验证码', { exact: true }).fill('024680');
    await signIn.click();
    await expect.poll(() => section.textContent()).toContain('已登录：小明（mika）');
    expect(argsOf(calls, 'login_client_account_phone').at(-1)).toEqual({ challengeId: CHALLENGE, code: '024680' });
    await page.close();
  });

  it('recovers a forgotten password with the code and signs in with the remembering choices', async () => {
    const { page, calls, section } = await openSection(
      native(signedOut, {
        request_client_phone_login_code: () => ok({ challengeId: CHALLENGE, retryAfterSeconds: 60, expiresInSeconds: 300 }),
        recover_client_account_password: (args) =>
          args.newPassword === 'letters only' ? refuse('client_account_input_invalid')
          : args.code === '999999' ? refuse('client_password_recovery_unavailable')
          : ok(online(mika())),
      }),
      '短信登录',
    );
    await page.clock.install();
    await section.getByRole('button', { name: '短信登录' }).click();
    await section.getByLabel('手机号', { exact: true }).fill('19912345678');
    const ask = section.getByRole('button', { name: '获取验证码' });
    await ask.click();
    const recover = section.getByRole('button', { name: '找回密码并登录' });
    await expect.poll(() => recover.isDisabled()).toBe(false);
    // An expired code cannot be sent; the user asks for a new one.
    await page.clock.fastForward(300_000);
    await expect.poll(() => section.textContent()).toContain('验证码已过期，请重新获取。');
    expect(await recover.isDisabled()).toBe(true);
    await ask.click();
    await expect.poll(() => recover.isDisabled()).toBe(false);

    const newPassword = section.getByLabel('新密码（找回密码时填写）');
    for (const [code, password, text, answer] of [
      ['123456', 'letters only', '密码 8 到 128 个字符并包含字母和数字', 'client_account_input_invalid'],
      ['999999', 'fresh2026', '这个手机号无法找回密码。', 'client_password_recovery_unavailable'],
    ]) {
      await section.getByLabel('验证码', { exact: true }).fill(code);
      await newPassword.fill(password);
      await recover.click();
      await expectProblem(section, page, text, answer);
    }
    await section.getByLabel('验证码', { exact: true }).fill('123456');
    await newPassword.fill('fresh2026');
    await recover.click();
    await expect.poll(() => section.textContent()).toContain('已登录：小明（mika）');
    // The remembering choices go with it (this user keeps the account name, not the password).
    expect(argsOf(calls, 'recover_client_account_password').at(-1)).toEqual({
      challengeId: CHALLENGE,
      code: '123456',
      newPassword: 'fresh2026',
      rememberAccount: true,
      rememberPassword: false,
    });
    expect(await page.content()).not.toContain('fresh2026');
    await page.close();
  });

  it('changes the password and ends on the sign-in form, and refuses a wrong current one in words', async () => {
    const { page, calls, section } = await openSection(
      native(online(mika()), {
        change_client_account_password: (args) =>
          args.oldPassword === 'secret123' ? ok(signedOut) : refuse('client_account_current_password_incorrect'),
      }),
      '已登录：小明（mika）',
    );
    const change = section.getByRole('button', { name: '修改密码' });
    await section.getByLabel('当前密码').fill('wrong');
    await section.getByLabel('新密码', { exact: true }).fill('fresh2026');
    await change.click();
    await expectProblem(section, page, '当前密码不正确。', 'client_account_current_password_incorrect');
    expect(await section.textContent()).toContain('已登录：小明（mika）');

    await section.getByLabel('当前密码').fill('secret123');
    await change.click();
    await expect.poll(() => section.textContent()).toContain('密码登录');
    expect(await section.textContent()).toContain('密码已修改，请用新密码重新登录。');
    expect(argsOf(calls, 'change_client_account_password')).toEqual([
      { oldPassword: 'wrong', newPassword: 'fresh2026' },
      { oldPassword: 'secret123', newPassword: 'fresh2026' },
    ]);
    await page.close();
  });

  it('sets a first password only after the code is confirmed', async () => {
    const { page, calls, section } = await openSection(
      native(online(mika({ passwordSet: false })), {
        request_client_initial_password_code: () => ok({ challengeId: CHALLENGE, retryAfterSeconds: 60, expiresInSeconds: 300 }),
        verify_client_initial_password_code: (args) =>
          args.code === '222222' ? refuse('client_phone_code_expired') : ok(mika({ passwordSet: false })),
        set_client_initial_password: () => ok(online(mika())),
      }),
      '获取设置密码的验证码',
    );
    const set = section.getByRole('button', { name: '设置密码', exact: true });
    expect(await set.isDisabled()).toBe(true);
    await section.getByRole('button', { name: '获取设置密码的验证码' }).click();
    await expect.poll(() => set.isDisabled()).toBe(false);
    expect(argsOf(calls, 'request_client_initial_password_code')).toHaveLength(1);

    await section.getByLabel('设置密码', { exact: true }).fill('first2026');
    await section.getByLabel('短信验证码').fill('222222');
    await set.click();
    await expectProblem(section, page, '验证码已过期，请重新获取。', 'client_phone_code_expired');
    expect(argsOf(calls, 'set_client_initial_password')).toHaveLength(0);

    await section.getByLabel('短信验证码').fill('123456');
    await set.click();
    // With a password set the section offers the change instead.
    await expect.poll(() => section.textContent()).toContain('修改密码');
    expect(argsOf(calls, 'verify_client_initial_password_code').at(-1)).toEqual({ challengeId: CHALLENGE, code: '123456' });
    expect(argsOf(calls, 'set_client_initial_password')).toEqual([{ newPassword: 'first2026' }]);
    await page.close();
  });

  it('binds a phone with the account password and a code, and names a number bound elsewhere', async () => {
    const { page, calls, section } = await openSection(
      native(online(mika({ phoneMasked: null })), {
        request_client_phone_code: (args) =>
          args.password === 'secret123'
            ? ok({ challengeId: CHALLENGE, retryAfterSeconds: 60, expiresInSeconds: 300 })
            : refuse('client_account_current_password_incorrect'),
        bind_client_phone: (args) =>
          args.code === '333333' ? refuse('client_phone_already_bound') : ok(mika({ phoneMasked: '139****5678' })),
      }),
      '获取绑定验证码',
    );
    const bind = section.getByRole('button', { name: '绑定手机' });
    expect(await bind.isDisabled()).toBe(true);
    await section.getByLabel('绑定手机号').fill('13912345678');
    await section.getByLabel('账户密码').fill('wrong');
    await section.getByRole('button', { name: '获取绑定验证码' }).click();
    await expectProblem(section, page, '当前密码不正确。', 'client_account_current_password_incorrect');

    await section.getByLabel('账户密码').fill('secret123');
    await section.getByRole('button', { name: '获取绑定验证码' }).click();
    await expect.poll(() => bind.isDisabled()).toBe(false);
    // The password leaves the form once it has been used.
    expect(await section.getByLabel('账户密码').inputValue()).toBe('');
    expect(argsOf(calls, 'request_client_phone_code').at(-1)).toEqual({ phone: '13912345678', password: 'secret123' });

    await section.getByLabel('绑定验证码').fill('333333');
    await bind.click();
    await expectProblem(section, page, '这个手机号已绑定其他账户。', 'client_phone_already_bound');
    await section.getByLabel('绑定验证码').fill('123456');
    await bind.click();
    await expect.poll(() => section.textContent()).toContain('已登录：小明（mika） · 139****5678');
    expect(argsOf(calls, 'bind_client_phone').at(-1)).toEqual({ challengeId: CHALLENGE, code: '123456' });
    expect(await section.getByRole('alert').count()).toBe(0);
    await page.close();
  });

  it('saves the display name and shows the user the service answers', async () => {
    const { page, calls, section } = await openSection(
      native(online(mika()), {
        update_client_account_profile: (args) =>
          String(args.displayName).trim() === '' ? refuse('client_profile_input_invalid') : ok(mika({ displayName: String(args.displayName).trim() })),
      }),
      '已登录：小明（mika）',
    );
    const name = section.getByLabel('昵称');
    expect(await name.inputValue()).toBe('小明');
    await name.fill('   ');
    await section.getByRole('button', { name: '保存昵称' }).click();
    await expectProblem(section, page, '昵称需要 1 到 80 个字符', 'client_profile_input_invalid');

    await name.fill(' 小红 ');
    await section.getByRole('button', { name: '保存昵称' }).click();
    await expect.poll(() => section.textContent()).toContain('已登录：小红（mika）');
    expect(argsOf(calls, 'update_client_account_profile').at(-1)).toEqual({ displayName: ' 小红 ' });
    // A later success clears the earlier refusal.
    expect(await section.getByRole('alert').count()).toBe(0);
    await page.close();
  });
});
