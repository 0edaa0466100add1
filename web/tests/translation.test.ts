// Choosing the direction of a translation from the recognised text, and what one request carries.
import { describe, expect, it } from 'vitest';
import { chooseTarget, needsTranslation } from '../src/translation/direction';
import { requestLines } from '../src/translation/useLineTranslation';
import { installProblemFor } from '../src/translation/messages';

describe('the translation direction', () => {
  it.each([
    [['Hello world', 'Open the file'], 'zh-Hans'],
    [['你好，世界', '打开文件'], 'en'],
    [['设置 Settings', '保存'], 'en'],
    [['Version 2.0 of the Tavolet desktop pet', '版本'], 'zh-Hans'],
    [['12345', '---'], 'zh-Hans'],
  ] as const)('of %j is %s', (lines, target) => {
    expect(chooseTarget(lines)).toBe(target);
  });

  it('sends only lines that hold something to translate, within the limits of one request', () => {
    expect(needsTranslation('  ', 'zh-Hans')).toBe(false);
    expect(needsTranslation('2026-12-17', 'zh-Hans')).toBe(false);
    expect(needsTranslation('已经是中文', 'zh-Hans')).toBe(false);
    expect(needsTranslation('已经是中文', 'en')).toBe(true);
    expect(requestLines(['a', ' ', '中文', 'b'], 'zh-Hans')).toEqual([0, 3]);
    expect(requestLines(Array.from({ length: 300 }, () => 'word'), 'zh-Hans')).toHaveLength(256);
    expect(requestLines(['a'.repeat(15000), 'b'.repeat(6000), 'c'], 'zh-Hans')).toEqual([0, 2]);
  });

  it('words a failed installation by the substance of its code', () => {
    expect(installProblemFor('local_translation_download_failed').text).toBe('模型下载失败，请检查网络后重试');
    expect(installProblemFor('local_translation_model_load_failed').text).toBe('模型校验失败，请删除后重新下载');
    expect(installProblemFor('local_translation_operation_in_progress').text).toBe('模型正在后台准备，请稍后再试');
    expect(installProblemFor('local_translation_timeout')).toEqual({ text: '本地翻译模型操作失败', code: 'local_translation_timeout' });
  });
});
