// What the workbench frame says when one of its own requests is refused.
import { commonSentence } from '../bridge';
import type { Problem } from '../ui';

export function workbenchProblem(code: string): Problem {
  if (code === 'update_required') return { text: '正在安装必需的更新，完成前只能使用设置页。' };
  if (code === 'pet_window_not_found') return { text: '找不到桌宠窗口，请重新启动 Tavolet。' };
  const common = commonSentence(code);
  if (common) return { text: common };
  return { text: '操作没有完成，请再试一次。', code };
}
