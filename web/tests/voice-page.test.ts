// The voice section of the settings page and its history view against a fake native side that keeps the
// settings, profiles, hotwords and history as the voice store does: keys are stored but never sent back,
// hotwords are case-blind duplicates, and deleting waits while a dictation runs.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { answersRead, callsMade, HeldStore, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';
import { voiceSettings } from './voice-fixture';

const harness = new PageHarness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

interface Entry {
  id: number;
  raw: string;
  polished: string | null;
  createdAtMs: number;
}

class FakeVoice {
  settings: ReturnType<typeof voiceSettings> = voiceSettings('local');
  profiles: { profileId: number; providerId: string; endpoint: string; model: string; credentialConfigured: boolean }[] = [];
  keys = new Map<number, string>();
  hotwords: { id: number; word: string; enabled: boolean }[] = [];
  history: Entry[] = [
    { id: 1, raw: '打开设置页面', polished: null, createdAtMs: Date.now() - 60000 },
    { id: 2, raw: '嗯 明天下午三点开会', polished: '明天下午三点开会。', createdAtMs: Date.now() - 30000 },
  ];
  sessionActive = false;
  settingsRefusal: string | null = null;
  exportAnswer: FakeAnswer = ok(true);

  aiProvider: Record<string, unknown> | null = null;
  signedIn = false;
  // The settings' saves answer late when asked to, as a busy disk would.
  settingsStore = new HeldStore();

  answer = (command: string, args: Record<string, unknown>): FakeAnswer | Promise<FakeAnswer> => {
    switch (command) {
      case 'get_workbench_page':
        return ok({ page: 'settings', revision: 1 });
      case 'get_voice_settings':
        return ok(this.settings);
      case 'get_client_account_status':
        return this.signedIn ? ok({ configured: true, connectionStatus: 'online', user: { userId: 7 }, usage: null }) : refuse('client_account_unconfigured');
      case 'get_ai_provider_settings':
        return this.aiProvider ? ok(this.aiProvider) : refuse('not_in_this_test');
      case 'save_voice_settings':
        return this.settingsStore.answer(() => {
          const next = args.settings as typeof this.settings;
          if (this.settingsRefusal) return refuse(this.settingsRefusal);
          if (next.retentionDays === 0 || next.retentionMaxBytes === 0) return refuse('voice_retention_policy_invalid');
          this.settings = { ...next };
          return ok(this.settings);
        });
      case 'list_voice_provider_profiles':
        return ok([...this.profiles].reverse());
      case 'save_voice_provider_profile': {
        const endpoint = String(args.endpoint).trim();
        if (!endpoint.startsWith('https://') && !endpoint.startsWith('http://localhost')) return refuse('voice_endpoint_insecure');
        const credential = String(args.credential).trim();
        if (credential && credential.length < 8) return refuse('voice_provider_credential_invalid');
        let profile = this.profiles.find((p) => p.profileId === args.profileId);
        if (!profile) {
          profile = { profileId: this.profiles.length + 1, providerId: '', endpoint: '', model: '', credentialConfigured: false };
          this.profiles.push(profile);
        } else {
          this.profiles = [...this.profiles.filter((p) => p !== profile), profile];
        }
        if (!credential && (profile.providerId !== args.providerId || profile.endpoint !== endpoint)) this.keys.delete(profile.profileId);
        if (credential) this.keys.set(profile.profileId, credential);
        Object.assign(profile, { providerId: args.providerId, endpoint, model: args.model, credentialConfigured: this.keys.has(profile.profileId) });
        return ok(profile);
      }
      case 'test_voice_provider_endpoint': {
        const profile = this.profiles.find((p) => p.profileId === args.profileId);
        if (!profile) return refuse('voice_provider_profile_not_found');
        return profile.providerId === 'gemini' ? refuse('voice_provider_protocol_not_ready') : ok(null);
      }
      case 'list_voice_hotwords': {
        const enabled = this.hotwords.filter((h) => h.enabled).length;
        const support = this.settings.engineMode === 'local' ? 'unsupported' : 'supported';
        return ok({ items: this.hotwords, support, enabledCount: enabled, hintCount: support === 'supported' ? enabled : 0 });
      }
      case 'save_voice_hotword': {
        const word = String(args.word).trim().replace(/\s+/g, ' ');
        if (this.hotwords.some((h) => h.id !== args.id && h.word.toLowerCase() === word.toLowerCase())) return refuse('voice_hotword_duplicate');
        const existing = this.hotwords.find((h) => h.id === args.id);
        if (existing) {
          Object.assign(existing, { word, enabled: args.enabled });
          return ok(existing.id);
        }
        const id = this.hotwords.length + 1;
        this.hotwords.push({ id, word, enabled: Boolean(args.enabled) });
        return ok(id);
      }
      case 'import_voice_hotwords': {
        let imported = 0;
        const words = args.words as string[];
        for (const word of words) {
          if (this.hotwords.some((h) => h.word.toLowerCase() === word.toLowerCase())) continue;
          this.hotwords.push({ id: this.hotwords.length + 1, word, enabled: Boolean(args.enabled) });
          imported += 1;
        }
        return ok({ imported, skipped: words.length - imported });
      }
      case 'delete_voice_hotword':
        this.hotwords = this.hotwords.filter((h) => h.id !== args.id);
        return ok(null);
      case 'list_voice_history':
        return ok(
          [...this.history]
            .sort((a, b) => b.createdAtMs - a.createdAtMs)
            .map((e) => ({ id: e.id, text: e.polished ?? e.raw, outcome: 'completed', durationMs: 4200, createdAtMs: e.createdAtMs, finishedAtMs: e.createdAtMs })),
        );
      case 'search_voice_history': {
        const query = String(args.query).trim().toLowerCase();
        const items = this.history
          .filter((e) => !query || e.raw.toLowerCase().includes(query) || (e.polished ?? '').toLowerCase().includes(query))
          .sort((a, b) => b.createdAtMs - a.createdAtMs)
          .map((e) => ({ id: e.id, text: e.polished ?? e.raw, outcome: 'completed', errorCode: null, hasPolished: e.polished !== null, createdAtMs: e.createdAtMs, finishedAtMs: e.createdAtMs }));
        return ok({ items, truncated: false });
      }
      case 'get_voice_history_detail': {
        const entry = this.history.find((e) => e.id === args.id);
        return entry ? ok({ id: entry.id, rawText: entry.raw, polishedText: entry.polished, errorCode: null }) : refuse('voice_history_not_found');
      }
      case 'delete_voice_history':
        if (this.sessionActive) return refuse('voice_history_busy');
        this.history = this.history.filter((e) => !(args.ids as number[]).includes(e.id));
        return ok((args.ids as number[]).length);
      case 'clear_voice_history': {
        if (this.sessionActive) return refuse('voice_history_busy');
        const count = this.history.length;
        this.history = [];
        return ok(count);
      }
      case 'export_voice_history':
        return this.exportAnswer;
      default:
        return ok(null);
    }
  };
}

const section = (page: import('playwright-core').Page) => page.locator('section[aria-labelledby="settings-voice"]');

describe('the voice section of the settings page', () => {
  const ownService = (configured: boolean, source = 'custom') => ({
    serviceSource: source,
    providerId: 'openai',
    providerLabel: 'OpenAI',
    endpoint: 'https://api.openai.com/v1/responses',
    model: 'gpt-5-mini',
    credentialConfigured: configured,
    credentialIssue: configured ? null : 'missing',
  });
  it.each([
    ['no AI service, 整理', ownService(false), 'organize', '整理需要 AI 服务，现在还没有设置：识别的文字不会自动粘贴'],
    ['no AI service, 精简', ownService(false), 'concise', '精简需要 AI 服务'],
    ['no AI service, 忠实原话', ownService(false), 'faithful', '整理、精简、翻译和自定义需要 AI 服务'],
    ['an own service set up, 整理', ownService(true), 'organize', null],
    ['the account service signed in, 整理', ownService(false, 'account'), 'organize', null, true],
    ['the account service of nobody signed in, 整理', ownService(false, 'account'), 'organize', '整理需要 AI 服务，现在还没有设置'],
  ])('says beside the polishing what it needs: %s', async (_what, provider, mode, words, signedIn = false) => {
    const native = new FakeVoice();
    native.aiProvider = provider;
    native.signedIn = signedIn;
    native.settings = { ...native.settings, polishingMode: mode };
    const { page } = await harness.open('launcher', native.answer);
    const voice = section(page);
    await expect.poll(() => voice.textContent(), { timeout: 20000 }).toContain('润色');
    const setUp = voice.getByRole('button', { name: '设置 AI 服务' });
    if (words) {
      await expect.poll(() => voice.textContent()).toContain(words);
      expect(await setUp.count()).toBe(1);
    } else {
      await answersRead(page);
      expect(await voice.textContent()).not.toContain('需要 AI 服务');
      expect(await setUp.count()).toBe(0);
    }
    await page.close();
  });

  it('saves each setting at once and says a refused one in words', async () => {
    const native = new FakeVoice();
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const voice = section(page);
    await expect.poll(() => voice.getByRole('radiogroup', { name: '识别引擎' }).textContent(), { timeout: 20000 }).toContain('本机');
    expect(await voice.getByRole('radio', { name: '本机' }).getAttribute('aria-checked')).toBe('true');

    // Clicked in a quick run while the earlier saves still wait for their answers: none is lost.
    native.settingsStore.hold();
    await voice.getByRole('radio', { name: '云端服务' }).click();
    await expect.poll(() => native.settings.engineMode).toBe('cloud');
    await voice.getByRole('radio', { name: '先预览' }).click();
    await voice.getByRole('switch', { name: '保留成功的录音' }).click();
    await voice.getByRole('radio', { name: '30 天' }).click();
    expect(await callsMade(page, 'save_voice_settings')).toBe(1);
    native.settingsStore.release();
    await expect.poll(() => native.settings.retentionDays).toBe(30);
    expect(native.settingsStore.most).toBe(1);
    expect(calls.filter((c) => c.command === 'save_voice_settings').at(-1)?.args).toEqual({
      settings: { ...native.settings, engineMode: 'cloud', outputMode: 'preview', keepSuccessAudio: true, retentionDays: 30 },
    });
    // The page shows the saved value once the save has answered, which may come after the fake has the call.
    await expect.poll(() => voice.getByRole('radio', { name: '30 天' }).getAttribute('aria-checked')).toBe('true');

    native.settingsRefusal = 'voice_store_lock_failed';
    await voice.getByRole('radio', { name: '精简' }).click();
    await expect.poll(() => voice.getByRole('alert').textContent()).toContain('语音设置暂时不可用');
    expect(await voice.getByRole('radio', { name: '整理' }).getAttribute('aria-checked')).toBe('true');
    native.settingsRefusal = null;

    // A stored value outside the usual choices is shown among them.
    native.settings.retentionMaxBytes = 1000;
    await page.reload();
    await expect.poll(() => section(page).getByRole('radio', { name: '1000 字节' }).getAttribute('aria-checked'), { timeout: 20000 }).toBe('true');
    await page.close();
  });

  // 去设置 on the dictation bar: the native side presents the settings page, then names the section.
  it.each([
    ['shown after the request', false],
    ['already on screen', true],
  ])('brings the voice section into view with its engine focused when sent there (%s)', async (_, shownFirst) => {
    const native = new FakeVoice();
    // Unless the section is on screen first, its settings are still on their way when the request comes.
    let release = () => {};
    const held = new Promise<void>((done) => (release = done));
    const { page } = await harness.open('launcher', async (command, args) => {
      if (command === 'get_voice_settings' && !shownFirst) await held;
      return native.answer(command, args);
    });
    await page.setViewportSize({ width: 800, height: 600 });
    const send = (event: string, payload: unknown) =>
      page.evaluate(([name, value]) => window.__TAVOLET_IPC__!.event(name as string, value), [event, payload] as const);
    if (shownFirst) await section(page).getByRole('radio', { name: '本机' }).waitFor({ timeout: 20000 });
    await page.evaluate(() => window.scrollTo(0, 0));
    // The workbench listens once its header is there.
    await page.getByRole('tab', { name: '设置' }).waitFor({ timeout: 20000 });
    await send('workbench://settings-section', { section: 'voice' });
    release();
    await expect
      .poll(() => page.evaluate(() => document.activeElement?.closest('section')?.getAttribute('aria-labelledby')), { timeout: 20000 })
      .toBe('settings-voice');
    const top = await section(page).evaluate((element) => element.getBoundingClientRect().top);
    expect(top).toBeGreaterThanOrEqual(0);
    expect(top).toBeLessThan(600);
    await page.close();
  });

  it.each([
    ['self_hosted', '自建服务', 'http://localhost:8000/v1', 'whisper-1'],
    ['cloud', 'OpenAI', 'https://api.openai.com/v1', 'whisper-1'],
    ['local', 'OpenAI', 'https://api.openai.com/v1', 'whisper-1'],
  ])('opens a new profile, with the engine %s chosen, on %s with its own address and model', async (engineMode, chosen, endpoint, model) => {
    const native = new FakeVoice();
    native.settings = { ...native.settings, engineMode };
    const { page } = await harness.open('launcher', native.answer);
    const voice = section(page);
    await voice.getByRole('button', { name: '添加服务配置' }).click({ timeout: 20000 });
    const form = voice.getByRole('form', { name: '新的服务配置' });
    expect(await form.getByRole('radio', { checked: true }).textContent()).toBe(chosen);
    expect(await form.getByLabel('服务地址').inputValue()).toBe(endpoint);
    expect(await form.getByLabel('模型').inputValue()).toBe(model);
    await page.close();
  });

  it('edits a saved profile from its row, and says a self-hosted one needs no key', async () => {
    const native = new FakeVoice();
    native.profiles = [
      { profileId: 4, providerId: 'self_hosted', endpoint: 'http://localhost:8001/v1', model: 'whisper-1', credentialConfigured: false },
    ];
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const voice = section(page);
    await expect.poll(() => voice.textContent(), { timeout: 20000 }).toContain('http://localhost:8001/v1 · 无需密钥');
    expect(await voice.textContent()).not.toContain('未保存密钥');
    await voice.getByRole('button', { name: '编辑' }).click();
    const change = voice.getByRole('form', { name: '修改服务配置' });
    await change.getByLabel('服务地址').fill('http://localhost:8000/v1');
    await change.getByRole('button', { name: '保存配置' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'save_voice_provider_profile').at(-1)?.args).toEqual({
      profileId: 4,
      providerId: 'self_hosted',
      endpoint: 'http://localhost:8000/v1',
      model: 'whisper-1',
      credential: '',
    });
    await page.close();
  });

  it('adds a speech provider profile without ever showing its key back', async () => {
    const native = new FakeVoice();
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const voice = section(page);
    await expect.poll(() => voice.textContent(), { timeout: 20000 }).toContain('还没有服务配置');

    await voice.getByRole('button', { name: '添加服务配置' }).click();
    const form = voice.getByRole('form', { name: '新的服务配置' });
    // Only the kinds that recognition can use are offered.
    expect(await form.getByRole('radio').allTextContents()).toEqual(['OpenAI', 'Groq', '通义千问', 'OpenAI 兼容', '自建服务']);
    await form.getByRole('radio', { name: 'Groq' }).click();
    expect(await form.getByLabel('服务地址').inputValue()).toBe('https://api.groq.com/openai/v1');
    expect(await form.getByLabel('模型').inputValue()).toBe('whisper-large-v3');
    await form.getByLabel('服务地址').fill('http://192.168.1.10/v1');
    await form.getByLabel('模型').fill('whisper-large-v3');
    await form.getByLabel('API 密钥').fill('gsk-page-secret');
    await form.getByRole('button', { name: '保存配置' }).click();
    await expect.poll(() => voice.getByRole('alert').textContent()).toContain('只有本机');

    await form.getByLabel('服务地址').fill('https://api.groq.com/openai/v1');
    await form.getByLabel('API 密钥').press('Enter');
    await expect.poll(() => voice.textContent()).toContain('Groq · whisper-large-v3');
    expect(await voice.textContent()).toContain('密钥已保存（不会显示）');
    expect(native.keys.get(1)).toBe('gsk-page-secret');

    // Opening it again shows an empty key field; saving keeps the stored key.
    await voice.getByRole('button', { name: /Groq · whisper-large-v3/ }).click();
    const change = voice.getByRole('form', { name: '修改服务配置' });
    expect(await change.getByLabel('API 密钥').inputValue()).toBe('');
    await change.getByLabel('模型').fill('whisper-large-v3-turbo');
    await change.getByRole('button', { name: '保存配置' }).click();
    await expect.poll(() => voice.textContent()).toContain('whisper-large-v3-turbo');
    expect(calls.filter((c) => c.command === 'save_voice_provider_profile').at(-1)?.args).toEqual({
      profileId: 1,
      providerId: 'groq',
      endpoint: 'https://api.groq.com/openai/v1',
      model: 'whisper-large-v3-turbo',
      credential: '',
    });
    expect(native.keys.get(1)).toBe('gsk-page-secret');
    expect(await page.content()).not.toContain('gsk-page-secret');
    await page.close();
  });

  it('checks a saved profile’s endpoint and says in words why one cannot be used', async () => {
    const native = new FakeVoice();
    native.profiles = [
      { profileId: 1, providerId: 'gemini', endpoint: 'https://gemini.example/v1', model: 'gemini-pro', credentialConfigured: true },
      { profileId: 2, providerId: 'groq', endpoint: 'https://api.groq.com/openai/v1', model: 'whisper-large-v3', credentialConfigured: true },
    ];
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const voice = section(page);
    await expect.poll(() => voice.textContent(), { timeout: 20000 }).toContain('Groq · whisper-large-v3');
    // A new profile has nothing saved to check yet.
    await voice.getByRole('button', { name: '添加服务配置' }).click();
    expect(await voice.getByRole('button', { name: '检查已保存的地址' }).count()).toBe(0);

    await voice.getByRole('button', { name: /Groq · whisper-large-v3/ }).click();
    await voice.getByRole('button', { name: '检查已保存的地址' }).click();
    await expect.poll(() => voice.getByRole('status').textContent()).toContain('服务地址可以用于Groq识别');
    expect(calls.filter((c) => c.command === 'test_voice_provider_endpoint').at(-1)?.args).toEqual({ profileId: 2 });

    await voice.getByRole('button', { name: /Gemini · gemini-pro/ }).click();
    expect(await voice.getByRole('status').count()).toBe(0);
    // A saved profile of a kind no longer offered still shows its kind.
    expect(await voice.getByRole('radio', { name: 'Gemini' }).getAttribute('aria-checked')).toBe('true');
    await voice.getByRole('button', { name: '检查已保存的地址' }).click();
    await expect.poll(() => voice.getByRole('alert').textContent()).toContain('暂时还不能用这个服务商识别语音');
    await page.close();
  });

  it('adds, switches off, imports and deletes hotwords, naming a duplicate in words', async () => {
    const native = new FakeVoice();
    const { page } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const voice = section(page);
    await expect.poll(() => voice.textContent(), { timeout: 20000 }).toContain('还没有热词');
    expect(await voice.textContent()).toContain('当前识别方式不使用热词');

    const field = voice.getByLabel('新热词');
    await field.fill('Tavolet');
    await field.press('Enter');
    await expect.poll(() => native.hotwords.length).toBe(1);
    await expect.poll(() => field.inputValue()).toBe('');
    await field.fill('tavolet');
    await voice.getByRole('button', { name: '添加', exact: true }).click();
    await expect.poll(() => voice.getByRole('alert').textContent()).toContain('这个热词已经有了');

    await voice.getByRole('switch', { name: '启用 Tavolet' }).click();
    await expect.poll(() => native.hotwords[0].enabled).toBe(false);

    await voice.getByRole('button', { name: '批量导入' }).click();
    await voice.getByLabel('要导入的热词，每行一个').fill('PocketSphinx\nTAVOLET\n\n语音输入');
    await voice.getByRole('button', { name: '导入', exact: true }).click();
    await expect.poll(() => voice.getByRole('status').first().textContent()).toContain('已导入 2 个，跳过 1 个');

    await voice.getByRole('button', { name: '删除 PocketSphinx' }).click();
    await expect.poll(() => native.hotwords.map((h) => h.word)).toEqual(['Tavolet', '语音输入']);
    await page.close();
  });
});

describe('the hotword field', () => {
  it('keeps a word typed while the save of the previous one is on its way', async () => {
    const native = new FakeVoice();
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const answer = async (command: string, args: Record<string, unknown>) => {
      if (command === 'save_voice_hotword') await held;
      return native.answer(command, args);
    };
    const { page } = await harness.open('launcher', answer);
    page.setDefaultTimeout(10000);
    const field = section(page).getByLabel('新热词');
    await expect.poll(() => section(page).textContent(), { timeout: 20000 }).toContain('还没有热词');
    await field.fill('Tavolet');
    await field.press('Enter');
    await field.fill('PocketSphinx');
    release();
    await expect.poll(() => native.hotwords.map((h) => h.word)).toEqual(['Tavolet']);
    await expect.poll(() => section(page).textContent()).toContain('Tavolet');
    expect(await field.inputValue()).toBe('PocketSphinx');
    await page.close();
  });
});

describe('the voice history', () => {
  it('lists, searches, opens, copies and exports an entry', async () => {
    const native = new FakeVoice();
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    page.setDefaultTimeout(10000);
    const voice = section(page);
    const rows = voice.locator('.voice-history-row');
    await expect.poll(() => rows.count(), { timeout: 20000 }).toBe(2);
    // The first page is the newest entries with their length; nothing was searched for it.
    expect(await rows.first().textContent()).toContain('明天下午三点开会。');
    expect(await rows.first().textContent()).toContain('4 秒');
    expect(calls.filter((c) => c.command === 'search_voice_history')).toEqual([]);

    await voice.getByLabel('搜索语音记录').fill('开会');
    await expect.poll(() => rows.count()).toBe(1);
    expect(await rows.first().textContent()).toContain('已润色');
    await voice.getByLabel('搜索语音记录').fill('设置');
    await expect.poll(() => rows.first().textContent()).toContain('打开设置页面');
    expect(await rows.count()).toBe(1);
    expect(calls.filter((c) => c.command === 'search_voice_history').at(-1)?.args).toEqual({ query: '设置' });
    await voice.getByLabel('搜索语音记录').fill('没有这个词');
    await expect.poll(() => voice.textContent()).toContain('没有找到相关记录');
    await voice.getByLabel('搜索语音记录').fill('');
    await expect.poll(() => rows.count()).toBe(2);
    expect(calls.filter((c) => c.command === 'list_voice_history')).toHaveLength(2);

    await rows.first().getByRole('button', { name: /明天下午三点开会。/ }).click();
    const detail = voice.getByRole('region', { name: '语音记录详情' });
    await expect.poll(() => detail.textContent()).toContain('嗯 明天下午三点开会');
    await detail.getByRole('button', { name: '复制润色稿' }).click();
    await expect.poll(() => voice.getByRole('status').last().textContent()).toContain('已复制到剪贴板');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('明天下午三点开会。');

    await detail.getByRole('radio', { name: 'Markdown' }).click();
    await detail.getByRole('button', { name: '导出润色稿' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'export_voice_history').at(-1)?.args).toEqual({ id: 2, version: 'polished', format: 'md' });
    native.exportAnswer = refuse('voice_history_export_busy');
    await detail.getByRole('button', { name: '导出原文' }).click();
    await expect.poll(() => voice.getByRole('alert').textContent()).toContain('另一个导出还没完成');

    await page.keyboard.press('Escape');
    await expect.poll(() => detail.count()).toBe(0);
    await page.close();
  });

  it('refuses deleting during a dictation and clears all after a confirmation', async () => {
    const native = new FakeVoice();
    const { page } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const voice = section(page);
    const rows = voice.locator('.voice-history-row');
    await expect.poll(() => rows.count(), { timeout: 20000 }).toBe(2);

    native.sessionActive = true;
    await rows.last().getByRole('button', { name: /打开设置页面/ }).click();
    await voice.getByRole('region', { name: '语音记录详情' }).getByRole('button', { name: '删除' }).click();
    await expect.poll(() => voice.getByRole('alert').textContent()).toContain('正在语音输入，结束后才能删除记录');
    expect(native.history.length).toBe(2);

    native.sessionActive = false;
    await voice.getByRole('region', { name: '语音记录详情' }).getByRole('button', { name: '删除' }).click();
    await expect.poll(() => rows.count()).toBe(1);

    await voice.getByRole('button', { name: '清空记录' }).click();
    await voice.getByRole('button', { name: '取消' }).click();
    await answersRead(page);
    expect(native.history.length).toBe(1);
    await voice.getByRole('button', { name: '清空记录' }).click();
    await voice.getByRole('button', { name: '确认清空' }).click();
    await expect.poll(() => voice.textContent()).toContain('还没有语音记录');
    expect(await voice.textContent()).toContain('已清空 1 条记录');
    await page.close();
  });
});
