// The quick AI page in the workbench against a fake native side that streams answers through the page's
// event receiver.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { answersRead, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const harness = new PageHarness();
// The page loads and answers in a real browser: poll with a generous bound, never a timing.
const poll = <T>(fn: () => T | Promise<T>) => expect.poll(fn, { timeout: 20000 });
beforeAll(() => harness.start());
afterAll(() => harness.stop());

const HOSTILE = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>';

class FakeNative {
  draft: string | null = '草稿文字';
  turns = [{ prompt: '旧问题', answer: '**旧**回答 ' + HOSTILE, imagePreview: null as string | null }];
  sessions = [
    { id: 2, title: '第二个', updatedAt: 1_760_000_100 },
    { id: 1, title: '第一个', updatedAt: 1_760_000_000 },
  ];
  searchTruncated = true;
  started = 0;
  attachedImage = false;

  answer = (command: string, args: Record<string, unknown>): FakeAnswer => {
    switch (command) {
      case 'get_workbench_page':
        return ok({ page: 'quick_ai', revision: 3 });
      case 'get_quick_ai_conversation':
        return ok({ turns: this.turns, attachedImage: this.attachedImage, contextTrimmed: false, captureSendId: null, attachedText: null });
      case 'get_quick_ai_history':
        return ok({ currentId: 2, sessions: this.sessions });
      case 'get_quick_ai_status':
        return ok({ configured: true, providerLabel: '自定义 AI 服务', credentialIssue: null, serviceIssue: null });
      case 'take_quick_ai_launcher_draft': {
        const draft = this.draft;
        this.draft = null;
        return ok(draft);
      }
      case 'start_quick_ai':
        this.started++;
        return ok(`quick-ai-${this.started}`);
      case 'cancel_quick_ai':
      case 'close_quick_ai':
        return ok(null);
      case 'search_quick_ai_history':
        return ok({ sessions: this.sessions.slice(0, 1), truncated: this.searchTruncated });
      case 'rename_quick_ai_conversation':
        this.sessions[0] = { ...this.sessions[0], title: String(args.title) };
        return ok({ currentId: 2, sessions: this.sessions });
      case 'export_quick_ai_conversation':
        return args.format === 'md' ? ok(true) : refuse('quick_ai_export_too_large');
      default:
        return refuse('not_faked');
    }
  };
}

async function stream(page: Page, event: Record<string, unknown>) {
  await page.evaluate((payload) => window.__TAVOLET_IPC__!.event('quick-ai://stream', payload), event);
}
const delta = (sessionId: string, sequence: number, text: string) => ({ sessionId, sequence, kind: 'delta', text, errorCode: null });
const final = (sessionId: string, sequence: number, kind: string, errorCode: string | null = null) => ({
  sessionId,
  sequence,
  kind,
  text: null,
  errorCode,
});

describe('quick AI page', () => {
  it('streams an answer in order, stops it on request and never lets model HTML into the page', async () => {
    const native = new FakeNative();
    const { page, calls } = await harness.open('launcher', native.answer);
    const input = page.getByLabel('问题');
    await poll(() => input.inputValue()).toBe('草稿文字');
    await poll(() => page.locator('.qa-status').textContent()).toContain('自定义 AI 服务');

    // Shift+Enter is a new line; Enter sends.
    await input.press('End');
    await input.press('Shift+Enter');
    await input.type('第二行');
    await answersRead(page);
    expect(calls.filter((c) => c.command === 'start_quick_ai')).toHaveLength(0);
    await input.press('Enter');
    await poll(() => calls.filter((c) => c.command === 'start_quick_ai').map((c) => c.args.input)).toEqual(['草稿文字\n第二行']);

    await stream(page, delta('quick-ai-1', 1, '你好，'));
    await stream(page, delta('quick-ai-1', 1, '重复的'));
    await stream(page, delta('quick-ai-0', 2, '旧会话的'));
    await stream(page, delta('quick-ai-1', 2, '**世界** ' + HOSTILE));
    const live = page.locator('.qa-live .qa-answer');
    await poll(() => live.textContent()).toBe('你好，世界 ' + HOSTILE);
    expect(await live.locator('strong').textContent()).toBe('世界');
    expect(await page.locator('.qa-answer img, .qa-answer script').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { pwned?: number }).pwned)).toBeUndefined();

    await page.getByRole('button', { name: '停止' }).click();
    await poll(() => calls.filter((c) => c.command === 'cancel_quick_ai').map((c) => c.args)).toEqual([{ sessionId: 'quick-ai-1' }]);
    await stream(page, final('quick-ai-1', 3, 'cancelled'));
    await poll(() => live.textContent()).toContain('已停止回答');
    await poll(() => page.getByRole('button', { name: '发送' }).isVisible()).toBe(true);
    expect(await page.getByRole('button', { name: '发送' }).getAttribute('title'), 'the stop tooltip went with it').toBeNull();

    // A failure names what happened in words.
    await input.fill('再问一次');
    await input.press('Enter');
    await poll(() => native.started).toBe(2);
    await stream(page, final('quick-ai-2', 1, 'failed', 'ai_rate_limited'));
    await poll(() => page.locator('.qa-error').textContent()).toBe('请求太频繁或额度已用完，请稍后再试。');

    // Escape closes the workbench, as its close control does.
    await input.press('Escape');
    await poll(() => calls.some((c) => c.command === 'close_workbench')).toBe(true);
    expect(calls.some((c) => c.command === 'close_quick_ai')).toBe(false);
    await page.close();
  });

  it('keeps the events that arrive before the start is answered', async () => {
    const native = new FakeNative();
    native.draft = null;
    let page: Page | undefined;
    // The whole answer is streamed before the page reads its session id, as a fast provider can.
    const answer = async (command: string, args: Record<string, unknown>): Promise<FakeAnswer> => {
      if (command === 'start_quick_ai') {
        await stream(page!, delta('quick-ai-1', 2, '世界'));
        await stream(page!, delta('quick-ai-1', 1, '你好，'));
        await stream(page!, final('quick-ai-1', 3, 'failed', 'ai_rate_limited'));
      }
      return native.answer(command, args);
    };
    const opened = await harness.open('launcher', answer);
    page = opened.page;
    const input = page.getByLabel('问题');
    await poll(() => page!.locator('.qa-status').textContent()).toContain('自定义 AI 服务');
    await input.fill('问题');
    await input.press('Enter');
    await poll(() => page!.locator('.qa-live .qa-answer').textContent()).toContain('你好，世界');
    await poll(() => page!.locator('.qa-error').textContent()).toBe('请求太频繁或额度已用完，请稍后再试。');
    await page.close();
  });

  it('keeps what is typed while the start of the question is on its way, and asks nothing twice', async () => {
    const native = new FakeNative();
    native.draft = null;
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const answer = async (command: string, args: Record<string, unknown>): Promise<FakeAnswer> => {
      if (command === 'start_quick_ai') await held;
      return native.answer(command, args);
    };
    const { page, calls } = await harness.open('launcher', answer);
    const input = page.getByLabel('问题');
    await poll(() => page.locator('.qa-status').textContent()).toContain('自定义 AI 服务');
    await input.fill('第一个问题');
    await input.press('Enter');
    await poll(() => calls.filter((c) => c.command === 'start_quick_ai')).toHaveLength(1);
    // Enter again before the start has answered: the question is not asked a second time (a second
    // session, and a second request of the day's quota).
    await input.press('Enter');
    await input.fill('下一个问题');
    await input.press('Enter');
    release();
    await poll(() => native.started).toBe(1);
    await poll(() => page.locator('.qa-live').count()).toBe(1);
    expect(await input.inputValue()).toBe('下一个问题');
    expect(calls.filter((c) => c.command === 'start_quick_ai').map((c) => c.args.input)).toEqual(['第一个问题']);
    await page.close();
  });

  it('says a picture the AI service refused was removed, and shows it gone', async () => {
    const native = new FakeNative();
    native.attachedImage = true;
    const { page } = await harness.open('launcher', native.answer);
    const input = page.getByLabel('问题');
    await poll(() => page.locator('.qa-chip, .qa-preview').count()).toBe(1);
    await input.fill('图里写了什么');
    await input.press('Enter');
    await poll(() => native.started).toBe(1);
    // The native side dropped the refused picture before it answered.
    native.attachedImage = false;
    await stream(page, final('quick-ai-1', 1, 'failed', 'ai_image_unsupported'));
    await poll(() => page.locator('.qa-error').textContent()).toBe('当前的 AI 服务不能读取图片，图片已移除。可以直接用文字提问。');
    await poll(() => page.locator('.qa-chip, .qa-preview').count()).toBe(0);
    await page.close();
  });

  it('searches the history after typing stops, renames and exports', async () => {
    const native = new FakeNative();
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByRole('button', { name: '历史' }).click();
    await poll(() => page.locator('.qa-session-title').allTextContents()).toEqual(['第二个', '第一个']);

    await page.getByLabel('搜索会话').fill('  第二  ');
    await poll(() => calls.filter((c) => c.command === 'search_quick_ai_history').map((c) => c.args)).toEqual([{ query: '第二' }]);
    await poll(() => page.locator('.qa-notice').textContent()).toBe('仅显示前 200 条，请缩小搜索范围');
    await page.getByLabel('搜索会话').fill('');
    await poll(() => page.locator('.qa-session').count()).toBe(2);

    await page.locator('.qa-session').first().getByRole('button', { name: '改名' }).click();
    const title = page.getByLabel('会话标题');
    await title.fill('新的标题');
    await title.press('Enter');
    await poll(() => page.locator('.qa-session-title').first().textContent()).toBe('新的标题');

    await page.locator('.qa-session').first().getByRole('button', { name: 'MD' }).click();
    await poll(() => page.locator('.qa-notice').textContent()).toBe('会话已导出');
    // Said where the user looks: between the search and the rows, not at the window's foot.
    const boxes = await Promise.all(
      [page.getByLabel('搜索会话'), page.getByRole('status', { name: '会话已导出' }), page.locator('.qa-session').first()].map((l) => l.boundingBox()),
    );
    expect(boxes[1]!.y).toBeGreaterThanOrEqual(boxes[0]!.y + boxes[0]!.height);
    expect(boxes[1]!.y + boxes[1]!.height).toBeLessThanOrEqual(boxes[2]!.y);
    await page.locator('.qa-session').first().getByRole('button', { name: 'TXT' }).click();
    await poll(() => page.locator('.qa-notice').textContent()).toBe('会话过大，无法导出');
    await page.close();
  });
  it('says that no AI service is set up and takes the user to the AI provider settings', async () => {
    const native = new FakeNative();
    native.draft = null;
    let revision = 3;
    let presented = 'quick_ai';
    let page: Page | undefined;
    const answer = async (command: string, args: Record<string, unknown>): Promise<FakeAnswer> => {
      switch (command) {
        case 'get_workbench_page':
          return ok({ page: presented, revision });
        case 'get_quick_ai_status':
          return ok({ configured: false, providerLabel: null, credentialIssue: 'missing', serviceIssue: 'client_account_unconfigured' });
        case 'switch_workbench_page':
          // As the native side does, the present is announced to the workbench before it is answered.
          presented = String(args.page);
          revision += 1;
          await page!.evaluate((notice) => window.__TAVOLET_IPC__!.event('workbench://page', notice), { page: presented, revision });
          return ok({ page: presented, revision });
        case 'get_ai_provider_settings':
          return ok({
            serviceSource: 'account',
            providerId: 'openai',
            providerLabel: 'OpenAI',
            endpoint: '',
            model: 'gpt-5-mini',
            credentialConfigured: false,
            credentialIssue: 'missing',
          });
        default:
          return native.answer(command, args);
      }
    };
    const opened = await harness.open('launcher', answer);
    page = opened.page;
    const { calls } = opened;
    const status = page.locator('.qa-status');
    await poll(() => status.textContent()).toContain('还没有设置 AI 服务');
    expect(await status.textContent()).not.toMatch(/稍后|暂时不可用/);
    await page.getByLabel('问题').fill('你好');
    expect(await page.getByRole('button', { name: '发送' }).isDisabled()).toBe(true);

    await page.getByRole('button', { name: '设置 AI 服务' }).click();
    await poll(() => calls.filter((c) => c.command === 'switch_workbench_page').map((c) => c.args)).toEqual([{ page: 'settings' }]);
    // The AI provider section comes into view with the focus on its first control.
    await page.getByRole('heading', { name: 'AI 服务' }).waitFor();
    await poll(() => page.evaluate(() => document.activeElement?.closest('section')?.getAttribute('aria-labelledby'))).toBe(
      'settings-ai-provider',
    );
    await page.close();
  });

  it('takes the question field into focus on every open, from the rail and from the native side', async () => {
    const native = new FakeNative();
    native.draft = null;
    let revision = 3;
    let presented = 'quick_ai';
    const answer = (command: string, args: Record<string, unknown>): FakeAnswer => {
      if (command === 'get_workbench_page') return ok({ page: presented, revision });
      if (command === 'switch_workbench_page') {
        presented = String(args.page);
        revision += 1;
        return ok({ page: presented, revision });
      }
      return native.answer(command, args);
    };
    const { page } = await harness.open('launcher', answer);
    const focusedLabel = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.tagName);
    await poll(focusedLabel).toBe('问题');

    // Back from another page through the rail: the tab that was clicked does not keep the focus.
    await page.getByRole('tab', { name: '健康提醒' }).click();
    await page.getByRole('heading', { name: '健康提醒' }).waitFor();
    await page.getByRole('tab', { name: '快捷 AI' }).click();
    await poll(focusedLabel).toBe('问题');

    // Presented again by the shortcut or the pet while it shows, with the focus left on a tab.
    await page.getByRole('tab', { name: '设置' }).focus();
    revision += 1;
    await page.evaluate((next) => window.__TAVOLET_IPC__!.event('workbench://page', { page: 'quick_ai', revision: next }), revision);
    await poll(focusedLabel).toBe('问题');
    await page.close();
  });

  it('offers to ask a failed question again', async () => {
    const native = new FakeNative();
    native.draft = null;
    const { page, calls } = await harness.open('launcher', native.answer);
    const input = page.getByLabel('问题');
    await poll(() => page.locator('.qa-status').textContent()).toContain('自定义 AI 服务');
    await input.fill('为什么天是蓝的');
    await input.press('Enter');
    await poll(() => native.started).toBe(1);
    await stream(page, final('quick-ai-1', 1, 'failed', 'ai_network_failed'));
    await poll(() => page.locator('.qa-error').textContent()).toBe('网络连接失败，请检查网络后重试。');
    expect(await page.locator('.qa-live .qa-question').textContent()).toBe('为什么天是蓝的');
    await page.getByRole('button', { name: '重新提问' }).click();
    await poll(() => calls.filter((c) => c.command === 'start_quick_ai').map((c) => c.args.input)).toEqual(['为什么天是蓝的', '为什么天是蓝的']);
    await page.close();
  });

  it("asks before deleting a conversation in its own dialog, never the system's", async () => {
    const native = new FakeNative();
    const systemDialogs: string[] = [];
    const answer = (command: string, args: Record<string, unknown>): FakeAnswer => {
      if (command === 'delete_quick_ai_conversation') {
        native.sessions = native.sessions.filter((session) => session.id !== args.id);
        return ok({ currentId: 2, sessions: native.sessions });
      }
      return native.answer(command, args);
    };
    const { page, calls } = await harness.open('launcher', answer);
    page.on('dialog', (dialog) => {
      systemDialogs.push(dialog.message());
      void dialog.dismiss();
    });
    await page.getByRole('button', { name: '历史' }).click();
    await poll(() => page.locator('.qa-session').count()).toBe(2);
    const dialog = page.getByRole('dialog');

    await page.locator('.qa-session').first().getByRole('button', { name: '删除' }).click();
    await poll(() => dialog.isVisible()).toBe(true);
    expect(await dialog.getByRole('heading').textContent()).toBe('删除会话“第二个”？');
    await page.keyboard.press('Escape');
    await poll(() => dialog.isVisible()).toBe(false);
    expect(calls.some((c) => c.command === 'delete_quick_ai_conversation')).toBe(false);

    await page.locator('.qa-session').first().getByRole('button', { name: '删除' }).click();
    await dialog.getByRole('button', { name: '删除' }).click();
    await poll(() => calls.filter((c) => c.command === 'delete_quick_ai_conversation').map((c) => c.args)).toEqual([{ id: 2 }]);
    await poll(() => page.locator('.qa-session-title').allTextContents()).toEqual(['第一个']);
    expect(systemDialogs).toEqual([]);
    // Escape first puts the history away, and only then closes the workbench; the dialog's took neither.
    await page.keyboard.press('Escape');
    await poll(() => page.locator('.qa-session').count()).toBe(0);
    expect(calls.some((c) => c.command === 'close_workbench')).toBe(false);
    await page.keyboard.press('Escape');
    await poll(() => calls.filter((c) => c.command === 'close_workbench').length).toBe(1);
    await page.close();
  });
  it('shows a link of an answer as its text with its address, never as a link that does nothing', async () => {
    const native = new FakeNative();
    native.turns = [{ prompt: '链接', answer: '见[文档](https://docs.example/a)，旧站[在这](http://old.example/)，还有 [https://same.example/](https://same.example/)。', imagePreview: null }];
    const { page } = await harness.open('launcher', native.answer);
    const answer = page.locator('.qa-answer').first();
    await poll(() => answer.textContent()).toBe('见文档（https://docs.example/a），旧站在这（http://old.example/），还有 https://same.example/。');
    expect(await answer.getByRole('link').count()).toBe(0);
    expect(await answer.locator('.md-link').count()).toBe(0);
    await page.close();
  });
});
