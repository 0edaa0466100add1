// The notices of the workbench header and the community parts of the account section against a fake
// native side: the dot and the panel with its images and links, the group's card with its QR code,
// messages, feedback with its operation id, and the deletion with its confirmation phrase.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { answersRead, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const harness = new PageHarness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

const SHOTS = process.env.TAVOLET_COMMUNITY_SHOTS;
const PNG = `data:image/png;base64,${readFileSync(resolve(import.meta.dirname, '../public/app-icon.png')).toString('base64')}`;

const notice = (id: number, title: string, body: string, contentKind = 'announcement') => ({
  id,
  title,
  body,
  severity: 'info',
  contentKind,
  startsAt: null,
  endsAt: null,
  updatedAt: '2026-12-01T00:00:00Z',
});

const user = (passwordSet: boolean) => ({ id: 1, username: 'mika', displayName: '小明', phoneMasked: null, passwordSet });

class FakeNative {
  notices: unknown[] = [
    notice(1, '新版本发布', '**Tavolet 0.3** 来了。\n\n![新界面](https://cdn.example/shot.png)\n\n![旧界面](https://cdn.example/broken.png)\n\n详见[更新说明](https://example.com/notes)，旧站[链接](http://old.example/)。', 'news'),
  ];
  signedIn = true;
  passwordSet = true;
  contactCached = false;
  deleted = false;
  messages = [
    { id: 9, revision: 2, body: '截图快捷键冲突', reply: '已在下个版本修复。', replied_at: '2026-12-02', read_at: null },
    { id: 7, revision: 1, body: '希望支持深色主题', reply: '已支持。', replied_at: '2026-12-01', read_at: '2026-12-01' },
    { id: 4, revision: 1, body: '第一条反馈', reply: null, replied_at: null, read_at: null },
  ];
  status() {
    return this.signedIn
      ? { configured: true, connectionStatus: 'online', user: user(this.passwordSet), usage: null }
      : { configured: true, connectionStatus: 'signed_out', user: null, usage: null };
  }
  answer = (command: string, args: Record<string, unknown>): FakeAnswer => {
    switch (command) {
      case 'get_workbench_page':
        return ok({ page: this.page, revision: 1 });
      case 'get_public_announcements':
        return ok(this.notices);
      case 'get_announcement_image':
        if (args.url === 'https://cdn.example/broken.png') return refuse('announcement_image_invalid');
        return args.url === 'https://cdn.example/shot.png' ? ok(PNG) : refuse('announcement_url_not_in_notice');
      case 'open_announcement_link':
        return ok(null);
      case 'get_client_account_status':
        return ok(this.status());
      case 'get_client_login_preferences':
        // The native side forgets the deleted account's remembered login.
        return ok(this.deleted
          ? { rememberAccount: true, rememberPassword: true, username: '', passwordSaved: false }
          : { rememberAccount: true, rememberPassword: true, username: 'mika', passwordSaved: true });
      case 'get_contact_settings':
        return ok({ revision: 3, groupName: 'Tavolet 用户群', groupNumber: '123456789', imageUrl: '/api/v1/client/contact/images/' + 'a'.repeat(64), updatedAt: '2026-12-01', cached: this.contactCached });
      case 'get_contact_image':
        return ok(PNG);
      case 'get_client_messages': {
        const before = Number(args.before);
        const items = this.messages.filter((m) => before === 0 || m.id < before).slice(0, 2);
        const next = items.length === 2 && this.messages.some((m) => m.id < items[1].id) ? items[1].id : null;
        return ok({ items, next });
      }
      case 'read_client_message':
        return ok({ ...this.messages.find((m) => m.id === args.id), read_at: '2026-12-03' });
      case 'submit_client_feedback':
        return this.feedbackAnswer.shift() ?? ok({ ok: true });
      case 'request_account_deletion_code':
        return ok({ challengeId: 'c'.repeat(32), retryAfterSeconds: 60, expiresInSeconds: 300 });
      case 'delete_client_account': {
        const refused = this.deleteAnswer.shift();
        if (refused) return refused;
        this.signedIn = false;
        this.deleted = true;
        return ok({ configured: true, connectionStatus: 'signed_out', user: null, config: null, announcements: [], announcementsError: false, usage: null, usageError: false, logoutRevocationPending: false });
      }
      default:
        return ok(null);
    }
  };
  page = 'settings';
  feedbackAnswer: FakeAnswer[] = [];
  deleteAnswer: FakeAnswer[] = [];
}

describe('the notices of the workbench header', () => {
  it('shows a dot, opens the panel with its fitted image, opens https links and leaves others as text', async () => {
    const native = new FakeNative();
    native.page = 'tools';
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const button = page.getByRole('button', { name: '通知（1 条）' });
    await button.waitFor({ timeout: 20000 });
    expect(await page.getByTestId('notices-dot').count()).toBe(1);
    await button.click();
    const panel = page.getByRole('dialog', { name: '通知' });
    await expect.poll(() => panel.textContent()).toContain('新版本发布');
    expect(await panel.textContent()).toContain('资讯');
    await expect.poll(() => panel.getByRole('img', { name: '新界面' }).getAttribute('src')).toMatch(/^data:image\/png;base64,/);
    expect(calls.filter((c) => c.command === 'get_announcement_image').map((c) => c.args)).toEqual([{ url: 'https://cdn.example/shot.png' }, { url: 'https://cdn.example/broken.png' }]);
    // An image that cannot be shown is its description, with no code of the native side in sight.
    const broken = panel.getByText('旧界面', { exact: true });
    await expect.poll(() => broken.getAttribute('title')).toBe('图片无法显示');
    expect(await panel.textContent()).not.toContain('announcement_');
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/notices-panel.png` });

    await panel.getByRole('link', { name: '更新说明' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'open_announcement_link').map((c) => c.args)).toEqual([{ url: 'https://example.com/notes' }]);
    // The http link is text with its address, not drawn as a link that does nothing.
    expect(await panel.getByRole('link', { name: '链接', exact: true }).count()).toBe(0);
    expect(await panel.textContent()).toContain('旧站链接（http://old.example/）');
    const plain = panel.getByText('链接（http://old.example/）');
    expect(await plain.evaluate((node) => [node.tagName, node.className, getComputedStyle(node).textDecorationLine])).toEqual(['SPAN', '', 'none']);

    // An answer of another shape is an error in words, not a half-shown notice.
    native.notices = [{ ...notice(2, 't', 'b'), extra: 1 }];
    await page.getByRole('button', { name: '关闭通知' }).click();
    await button.click();
    await expect.poll(() => page.getByRole('dialog', { name: '通知' }).textContent()).toContain('通知暂时无法显示');
    await page.close();
  });

  it('has no dot and an honest empty panel without notices', async () => {
    const native = new FakeNative();
    native.notices = [];
    native.page = 'tools';
    const { page } = await harness.open('launcher', native.answer);
    const button = page.getByRole('button', { name: '通知', exact: true });
    await button.waitFor({ timeout: 20000 });
    await expect.poll(() => page.getByTestId('notices-dot').count()).toBe(0);
    await button.click();
    await expect.poll(() => page.getByRole('dialog', { name: '通知' }).textContent()).toContain('暂时没有通知');
    await page.close();
  });
});

describe('the community parts of the account section', () => {
  it('shows the group card with its QR code and marks a cached one', async () => {
    const native = new FakeNative();
    native.contactCached = true;
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const section = page.locator('section[aria-labelledby="settings-account"]');
    await section.getByRole('button', { name: '加入用户群' }).click({ timeout: 20000 });
    const dialog = page.getByRole('dialog', { name: '加入用户群' });
    await expect.poll(() => dialog.textContent()).toContain('Tavolet 用户群');
    expect(await dialog.textContent()).toContain('群号：123456789');
    expect(await dialog.textContent()).toContain('显示的是上次保存的名片');
    await expect.poll(() => dialog.getByRole('img', { name: '用户群二维码' }).getAttribute('src')).toMatch(/^data:image\/png/);
    expect(calls.map((c) => c.command).filter((c) => c.startsWith('get_contact'))).toEqual(['get_contact_settings', 'get_contact_image']);
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/contact-card.png` });
    await page.close();
  });

  it('reads messages page by page and marks one read when opened', async () => {
    const native = new FakeNative();
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const messages = page.getByRole('region', { name: '消息' });
    await messages.getByRole('button', { name: '查看消息' }).click({ timeout: 20000 });
    await expect.poll(() => messages.textContent()).toContain('截图快捷键冲突');
    await messages.getByRole('button', { name: '加载更多' }).click();
    await expect.poll(() => messages.textContent()).toContain('第一条反馈');
    expect(calls.filter((c) => c.command === 'get_client_messages').map((c) => c.args)).toEqual([{ before: 0 }, { before: 7 }]);
    expect(await messages.getByRole('button', { name: '加载更多' }).count()).toBe(0);
    await messages.getByRole('button', { name: /截图快捷键冲突/ }).click();
    await expect.poll(() => messages.textContent()).toContain('已在下个版本修复。');
    expect(calls.filter((c) => c.command === 'read_client_message').map((c) => c.args)).toEqual([{ id: 9, revision: 2 }]);
    await messages.getByRole('button', { name: /希望支持深色主题/ }).click();
    await answersRead(page);
    expect(calls.filter((c) => c.command === 'read_client_message').length).toBe(1);  // already read
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/account-community.png`, fullPage: true });
    await page.close();
  });

  it('sends feedback as a guest, keeping the operation id while the text is unchanged', async () => {
    const native = new FakeNative();
    native.signedIn = false;
    native.feedbackAnswer = [refuse('client_account_unavailable')];
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const feedback = page.getByRole('region', { name: '意见反馈' });
    await feedback.getByRole('textbox', { name: '反馈内容' }).fill('希望增加快捷键', { timeout: 20000 });
    await feedback.getByRole('button', { name: '提交反馈' }).click();
    await expect.poll(() => feedback.getByRole('alert').textContent()).toContain('暂时无法连接账户服务');
    await feedback.getByRole('button', { name: '提交反馈' }).click();
    await expect.poll(() => feedback.textContent()).toContain('反馈已提交');
    const sent = calls.filter((c) => c.command === 'submit_client_feedback').map((c) => c.args);
    expect(sent.length).toBe(2);
    expect(sent[0].operationId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(sent[1]).toEqual(sent[0]);
    expect(sent[0]).toMatchObject({ body: '希望增加快捷键', contact: '' });
    await feedback.getByRole('textbox', { name: '反馈内容' }).fill('再来一条');
    await feedback.getByRole('button', { name: '提交反馈' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'submit_client_feedback').length).toBe(3);
    expect(calls.filter((c) => c.command === 'submit_client_feedback')[2].args.operationId).not.toBe(sent[0].operationId);
    await page.close();
  });

  it('deletes by password only once the phrase is typed, and shows the signed-out section with an empty form', async () => {
    const native = new FakeNative();
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const deletion = page.getByRole('region', { name: '注销账号' });
    const remove = deletion.getByRole('button', { name: '永久注销账号' });
    await remove.waitFor({ timeout: 20000 });
    expect(await remove.isDisabled()).toBe(true);
    await deletion.getByLabel('验证密码').fill('secret123');
    await deletion.getByLabel('输入“注销账号”确认').fill('注销');
    expect(await remove.isDisabled()).toBe(true);
    await deletion.getByLabel('输入“注销账号”确认').fill('注销账号');
    await remove.click();
    const section = page.locator('section[aria-labelledby="settings-account"]');
    await expect.poll(() => section.textContent()).toContain('账号已注销。');
    expect(await section.textContent()).toContain('密码登录');
    // The form below offers nothing of the deleted account.
    await expect.poll(() => section.getByLabel('用户名').inputValue()).toBe('');
    expect(await section.getByRole('button', { name: '使用已保存的密码登录' }).count()).toBe(0);
    expect(calls.find((c) => c.command === 'delete_client_account')?.args).toEqual({ password: 'secret123', challengeId: '', code: '' });
    await page.close();
  });

  it('deletes an account without a password by a text-message code, its button counting down', async () => {
    const native = new FakeNative();
    native.passwordSet = false;
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const deletion = page.getByRole('region', { name: '注销账号' });
    await deletion.getByRole('button', { name: '获取注销验证码' }).click({ timeout: 20000 });
    await expect.poll(() => deletion.getByRole('button', { name: /获取注销验证码（\d+ 秒）/ }).isDisabled()).toBe(true);
    await deletion.getByLabel('注销验证码').fill('246810');
    await deletion.getByLabel('输入“注销账号”确认').fill('注销账号');
    await deletion.getByRole('button', { name: '永久注销账号' }).click();
    await expect.poll(() => calls.find((c) => c.command === 'delete_client_account')?.args).toEqual({ password: '', challengeId: 'c'.repeat(32), code: '246810' });
    await page.close();
  });

  it('says how long the deletion code stays valid, and once it runs out clears it and asks for a new one', async () => {
    const native = new FakeNative();
    native.passwordSet = false;
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    await page.clock.install();
    const deletion = page.getByRole('region', { name: '注销账号' });
    const remove = deletion.getByRole('button', { name: '永久注销账号' });
    await deletion.getByRole('button', { name: '获取注销验证码' }).click({ timeout: 20000 });
    await expect.poll(() => deletion.textContent()).toContain('验证码 5 分 0 秒内有效。');
    await deletion.getByLabel('注销验证码').fill('246810');
    await deletion.getByLabel('输入“注销账号”确认').fill('注销账号');
    expect(await remove.isDisabled()).toBe(false);
    await page.clock.fastForward(61_000);
    await expect.poll(() => deletion.textContent()).toContain('验证码 3 分 59 秒内有效。');

    await page.clock.fastForward(240_000);
    await expect.poll(() => deletion.textContent()).toContain('验证码已过期，请重新获取。');
    expect(await deletion.getByLabel('注销验证码').inputValue()).toBe('');
    expect(await remove.isDisabled()).toBe(true);
    await deletion.getByLabel('注销验证码').fill('246810');
    expect(await remove.isDisabled()).toBe(true);
    expect(calls.filter((c) => c.command === 'delete_client_account')).toEqual([]);

    // A new code makes the button usable again.
    await deletion.getByRole('button', { name: '重新获取注销验证码' }).click();
    await expect.poll(() => deletion.textContent()).toContain('验证码 5 分 0 秒内有效。');
    await expect.poll(() => remove.isDisabled()).toBe(false);
    expect(calls.filter((c) => c.command === 'request_account_deletion_code').length).toBe(2);

    // The service ending the code first is the same as running out here.
    native.deleteAnswer.push(refuse('client_phone_code_expired'));
    await remove.click();
    await expect.poll(() => deletion.textContent()).toContain('验证码已过期，请重新获取。');
    expect(await deletion.textContent()).not.toContain('内有效');
    expect((await deletion.textContent())?.split('验证码已过期').length).toBe(2);  // said once
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/deletion-code-expired.png` });
    expect(await deletion.getByLabel('注销验证码').inputValue()).toBe('');
    expect(await remove.isDisabled()).toBe(true);
    expect(await deletion.getByRole('button', { name: '重新获取注销验证码' }).isDisabled()).toBe(false);
    await page.close();
  });
});
