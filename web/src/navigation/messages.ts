// What the catalogue says for each code its snapshot can answer. A service error arrives as the JSON text
// {"code","details"}; its code decides the sentence.
import { commonSentence } from '../bridge';
import type { Problem } from '../ui';
import { SNAPSHOT_UNREADABLE } from './api';

const SENTENCES: Record<string, string> = {
  [SNAPSHOT_UNREADABLE]: '读取到的网站目录格式不对，请重新启动 Tavolet 后再试。',
  navigation_window_denied: '只有工作台可以读取网站目录。',
  navigation_account_unverified: '正在确认账号，确认后会显示你的网站目录。',
  navigation_identity_changed: '账号刚刚发生了变化，正在重新读取网站目录。',
  navigation_storage_failed: '本地网站目录读写失败，请重新启动 Tavolet 后再试。',
  navigation_storage_corrupt: '本地网站目录已损坏，请重新启动 Tavolet 后再试。',
  navigation_unavailable: '暂时连不上服务，先显示本机保存的网站目录。',
  navigation_rate_limited: '请求太频繁了，请稍等片刻再试。',
  navigation_response_invalid: '服务返回的网站目录有误，暂时无法同步，请稍后再试。',
  navigation_response_too_large: '服务返回的内容过大，暂时无法同步。',
  navigation_snapshot_incomplete: '网站目录没有完整下载，请稍后再试。',
  navigation_revision_conflict: '网站目录在同步时发生了变化，请稍后再试。',
  navigation_catalog_too_large: '网站目录超过了 10000 个网站，无法全部同步。',
  navigation_cloud_saved_sync_failed: '更改已保存到账号，但本机列表暂未更新，稍后会自动同步。',
  navigation_cloud_saved_cache_failed: '更改已保存到账号，但本机列表未能写入，稍后会自动同步。',
  navigation_operation_reused: '这次更改与之前的一次冲突，请刷新后再试。',
  navigation_operation_corrupt: '本地保存的更改记录已损坏，请重新启动 Tavolet 后再试。',
  navigation_invalid_operation: '这次更改的编号无效，没有执行。',
  navigation_payload_too_large: '内容太多，无法一次保存。',
  navigation_invalid_request: '请求的内容不正确，没有执行。',
  navigation_invalid_entry: '网站目录中有无法识别的条目。',
  navigation_invalid_url: '网站目录中有无效的网址。',
  navigation_field_too_long: '网站目录中有过长的名称或说明。',
  navigation_not_found: '没有找到这个网站目录。',
  navigation_not_initialized: '账号的网站目录还没有建立，请稍后再试。',
  navigation_own_duplicate: '网站目录中已经有这个网址了。',
  navigation_system_duplicate: '这个网址已经在推荐网站中了。',
  navigation_system_confirmation_required: '添加推荐网站前需要先确认。',
  navigation_guest_changed: '本机的网站刚刚有了变化，请再选一次是否合并。',
  navigation_merge_partial: '合并中途断开了，已合并的网站会保留，请点“继续”。',
  client_account_unauthorized: '登录已失效，请重新登录。',
  client_account_update_required: '需要更新 Tavolet 后才能同步网站目录。',
  client_account_unconfigured: '这个版本没有配置服务地址，只能使用本机目录。',
  client_account_origin_invalid: '服务地址配置有误，只能使用本机目录。',
  client_account_store_lock_failed: '读取账号信息失败，请重新启动 Tavolet 后再试。',
  client_account_store_read_failed: '读取账号信息失败，请重新启动 Tavolet 后再试。',
};

// The code of a refusal: a service error text gives its `code`.
export function navigationCode(code: string): string {
  if (!code.startsWith('{')) return code;
  try {
    const parsed: unknown = JSON.parse(code);
    if (typeof parsed === 'object' && parsed !== null && typeof (parsed as { code?: unknown }).code === 'string')
      return (parsed as { code: string }).code;
  } catch {
    // Not a service error text after all: the text itself is the code.
  }
  return code;
}

export function navigationProblem(raw: string): Problem {
  const code = navigationCode(raw);
  const sentence = SENTENCES[code] ?? commonSentence(code);
  if (sentence) return { text: sentence };
  return { text: '网站目录没有读取成功，请稍后再试。', code };
}

export const NAVIGATION_CODES = Object.keys(SENTENCES);
