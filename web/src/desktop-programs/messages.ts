// What the desktop programs and the manual orders say for each code their commands can answer.
import { commonSentence } from '../bridge';
import type { Problem } from '../ui';
import { DESKTOP_ANSWER_INVALID } from './api';

const SENTENCES: Record<string, string> = {
  [DESKTOP_ANSWER_INVALID]: '读取到的内容格式不对，请重新启动 Tavolet 后再试。',
  navigation_window_denied: '只有工作台可以管理本机程序。',
  navigation_identity_changed: '账号刚刚发生了变化，请重新打开后再试。',
  navigation_account_unverified: '正在确认账号，请稍后再试。',
  navigation_storage_failed: '本地数据读写失败，请重新启动 Tavolet 后再试。',
  client_account_store_lock_failed: '读取账号信息失败，请重新启动 Tavolet 后再试。',
  storage_error: '本地数据读写失败，请重新启动 Tavolet 后再试。',
  browser_cache_failed: '读取本机浏览器失败，请稍后再试。',
  desktop_discovery_failed: '没能读取本机的程序列表，请稍后再试。',
  desktop_discovery_busy: '正在查找本机程序，请稍候。',
  desktop_invalid_fields: '名称或分类不符合要求：名称 1 到 80 个字，分类 1 到 60 个字，不能换行。',
  desktop_invalid_executable: '这不是可以启动的本机程序，请换一个文件。',
  desktop_missing_executable: '找不到这个程序文件，请确认它还在。',
  desktop_candidate_expired: '程序列表已经过期，请重新打开后再选。',
  desktop_already_added: '这个程序已经在工具列表里了。',
  desktop_limit_reached: '最多只能添加 100 个本机程序。',
  open_dialog_failed: '没能打开文件选择窗口，请直接填写程序路径。',
  tool_not_found: '没有找到这个程序，可能已被删除。',
  navigation_order_invalid: '这个顺序无法保存：项目太多或内容不符合要求。',
  navigation_order_corrupt: '本地保存的排序已损坏，暂时无法调整顺序。',
  navigation_order_changed: '列表刚刚发生了变化，已按最新内容重新排列。',
  navigation_order_conflict: '顺序在别处被改过，已按最新顺序重新排列。',
};

export function desktopProblem(code: string): Problem {
  const sentence = SENTENCES[code] ?? commonSentence(code);
  if (sentence) return { text: sentence };
  return { text: '操作没有成功，请稍后再试。', code };
}

export const DESKTOP_CODES = Object.keys(SENTENCES);
