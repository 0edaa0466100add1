// The dictation codes in words: every code the native voice side can answer gets a sentence of its own
// family and a short form that fits the 168-px bar; only the browser's microphone errors say "麦克风".
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { dictationProblemFor } from '../src/dictation/messages';

// The codes are collected from the native sources, so a code added there is checked here without a list
// to keep up.
function nativeCodes(): string[] {
  const root = resolve(import.meta.dirname, '../../src/voice');
  const files: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (name.endsWith('.cpp')) files.push(path);
    }
  };
  walk(root);
  const codes = new Set<string>();
  for (const file of files) {
    const text = readFileSync(file, 'utf8');
    for (const match of text.matchAll(/fail\("([a-z][a-z0-9_]+)"/g)) codes.add(match[1]);
    for (const match of text.matchAll(/\{"(voice_[a-z0-9_]+)", (?:true|false)\}/g)) codes.add(match[1]);
  }
  return [...codes].sort();
}

const MICROPHONE_SENTENCE = /麦克风/;
// The width of a short form in characters of the bar's font: a Latin letter, digit or space counts half.
const barWidth = (text: string) => [...text].reduce((width, c) => width + (c.charCodeAt(0) < 128 ? 0.5 : 1), 0);

describe('the dictation messages', () => {
  const codes = nativeCodes();

  it('finds the native codes', () => {
    expect(codes).toContain('voice_transcript_empty');
    expect(codes).toContain('voice_provider_timeout');
    expect(codes.length).toBeGreaterThan(60);
  });

  it.each(codes)('%s has its own words, none about the microphone, short enough for the bar', (code) => {
    const problem = dictationProblemFor(code);
    expect(problem.text).not.toMatch(MICROPHONE_SENTENCE);
    expect(problem.short).not.toMatch(MICROPHONE_SENTENCE);
    expect(barWidth(problem.short)).toBeLessThanOrEqual(6);
    expect(problem.text.length).toBeGreaterThan(problem.short.length);
  });

  it.each([
    ['voice_provider_not_configured', '未设识别服务'],
    ['client_account_unconfigured', '未设识别服务'],
    ['voice_account_service_unavailable', '账号服务不通'],
    ['voice_provider_model_invalid', '服务配置有误'],
    ['voice_provider_endpoint_invalid', '服务配置有误'],
    ['voice_audio_invalid', '录音无法识别'],
    ['voice_provider_connect_failed', '连不上服务'],
    ['voice_provider_timeout', '连不上服务'],
    ['voice_audio_write_failed', '没能保存录音'],
    ['voice_audio_session_too_long', '最长 5 分钟'],
    ['voice_transcript_empty', '没有听清'],
    ['voice_local_model_not_installed', '未装本机模型'],
    ['ai_provider_not_configured', '已用原文'],
    ['voice_status_emit_failed:closed', '出了问题'],
  ])('%s belongs to its family: %s', (code, short) => {
    expect(dictationProblemFor(code).short).toBe(short);
  });

  it('keeps the microphone sentence for the microphone and small print for what no sentence knows', () => {
    expect(dictationProblemFor('NotAllowedError: Permission denied').text).toBe('没有麦克风权限。');
    expect(dictationProblemFor('NotFoundError: Requested device not found').short).toBe('找不到麦克风');
    expect(dictationProblemFor('TypeError: x is undefined')).toMatchObject({ text: '麦克风无法使用。', code: 'TypeError: x is undefined' });
    expect(dictationProblemFor('voice_session_stale').code).toBeUndefined();
    expect(dictationProblemFor('something_else')).toMatchObject({ text: '语音输入没有完成。', code: 'something_else' });
    expect(dictationProblemFor('command_not_allowed')).toEqual({ text: '这个窗口不能执行这项操作。', short: '暂时不能用' });
  });
});
