// What the account section tells the user for each answer code of the account commands.
import { commonSentence } from '../bridge';

const TEXTS: Record<string, string> = {
  client_account_unauthorized: '用户名或密码不正确。',
  client_account_session_expired: '登录已过期，请重新登录。',
  client_account_unavailable: '暂时无法连接账户服务，请稍后再试。',
  client_account_unconfigured: '账户服务未配置。',
  client_account_exists: '这个用户名已被注册。',
  client_account_input_invalid: '输入不符合要求：用户名 3 到 64 个字母、数字或 + - . @ _，密码 8 到 128 个字符并包含字母和数字。',
  client_account_rate_limited: '操作太频繁，请稍后再试。',
  client_account_update_required: '请先更新程序后再登录。',
  client_account_response_invalid: '账户服务的回复无法识别，请稍后再试。',
  client_account_cancelled: '账户已变化，操作已取消。',
  client_account_current_password_incorrect: '当前密码不正确。',
  client_phone_input_invalid: '请输入正确的手机号和 6 位验证码。',
  client_phone_code_incorrect: '验证码不正确。',
  client_phone_code_expired: '验证码已过期，请重新获取。',
  client_phone_rate_limited: '获取验证码太频繁，请稍后再试。',
  client_phone_unavailable: '短信服务暂时不可用。',
  client_phone_delivery_failed: '短信发送失败，请稍后再试。',
  client_phone_already_bound: '这个手机号已绑定其他账户。',
  client_password_relogin_required: '请重新登录后再设置密码。',
  client_password_already_set: '这个账户已经设置过密码。',
  client_password_verification_required: '请先完成短信验证。',
  client_password_recovery_unavailable: '这个手机号无法找回密码。',
  client_profile_input_invalid: '昵称需要 1 到 80 个字符，且不能包含控制字符。',
  client_login_memory_missing: '没有保存这个账户的密码，请输入密码登录。',
  privacy_policy_unavailable: '暂时无法获取隐私政策，请稍后再试。',
  privacy_policy_invalid: '保存的隐私政策已损坏，请联网后重新打开。',
  privacy_policy_storage_failed: '没能读取或保存隐私政策，请稍后再试。',
  privacy_policy_link_invalid: '这个链接不在当前的隐私政策里，或不是安全的 https 地址，没有打开。',
  privacy_policy_link_failed: '没能用浏览器打开这个链接。',
  client_account_store_lock_failed: '没能保存登录偏好，请稍后再试。',
  client_login_memory_read_failed: '没能读取保存的登录信息。',
  client_login_memory_write_failed: '没能保存登录偏好，请稍后再试。',
  settings_window_required: '账号只能在工作台里管理。',
};

export function accountProblem(code: string): string {
  return TEXTS[code] ?? commonSentence(code) ?? '操作没有完成，请稍后再试。';
}
