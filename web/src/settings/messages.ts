// Error codes of the settings commands as sentences. Codes that the page does not know fall back to a
// general sentence; the code itself is shown beside it in small print.

import { commonSentence } from '../bridge';
import type { Problem } from '../ui/feedback';

export type { Problem };

const SENTENCES: Record<string, string> = {
  settings_focus_required: '请先点一下设置页面，再开始录制快捷键。',
  settings_page_required: '请在设置页面里录制快捷键。',
  shortcut_recording_suspend_failed: '暂时无法暂停现有快捷键，请稍后再录制。',
  shortcut_recording_resume_failed: '有快捷键没能恢复，请检查标为冲突的快捷键。',
  shortcut_single_key_voice_only: '单独的右 Alt 键只能用于语音输入。',
  appearance_invalid: '这组外观设置无法保存，已恢复为上次保存的样子。',
  clipboard_busy: '剪贴板正被其他程序使用，请稍后再试。',
  clipboard_write_failed: '没能写入剪贴板，请稍后再试。',
  settings_window_required: '这项设置只能在工作台里修改。',
  trial_settings_window_required: '使用统计只能在工作台里查看。',
  update_required: '正在更新 Tavolet，更新完成前设置页需要保持打开。',
};

const GENERAL = '操作没有完成，请稍后再试。';

export function problemFor(code: string): Problem {
  const sentence = SENTENCES[code] ?? commonSentence(code);
  return sentence ? { text: sentence } : { text: GENERAL, code };
}

// A key pressed during a recording that no shortcut can be made of; the recording goes on.
export function recordingProblemFor(refused: 'modifier_missing' | 'key_unsupported'): Problem {
  if (refused === 'modifier_missing') return { text: '单独一个按键不能作为快捷键，请同时按住 Ctrl、Alt、Shift 或 Super。' };
  return { text: '这个按键不能用于快捷键，请换字母、数字、F1–F24 或方向键等。' };
}

// A binding that could not be saved: a conflict and a missing modifier or key have their own sentences;
// anything else left the old combination in force.
export function shortcutProblemFor(code: string): Problem {
  if (code === 'shortcut_conflict') return { text: '这个组合键已被其他程序占用，请换一个。' };
  if (code.includes('shortcut_') && code.includes('required'))
    return { text: '快捷键需要包含 Ctrl、Alt、Shift 或 Super 中的至少一个，再加一个按键。' };
  if (code === 'shortcut_single_key_voice_only') return { text: SENTENCES[code] };
  const common = commonSentence(code);
  if (common) return { text: common };
  return { text: '没能保存新的快捷键，原来的快捷键仍然有效。', code };
}
