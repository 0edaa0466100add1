// What the pet says when an action is refused. Its bubble stands in the narrow space above the figure's
// head, so the pet says it in a few words; the code of a refusal no sentence knows goes to the tooltip.
import { commonSentence, shellCode } from '../../bridge';
import type { Problem } from '../../ui/feedback';

const SHORT: Record<string, string> = {
  update_required: '正在更新，请稍后再试',
  update_in_progress: '正在更新，请稍后再试',
  pet_surface_busy: '正在截图，稍后再来找我',
  application_starting: '还在准备中，请稍候',
  feature_not_available: '这个功能还在开发中',
  capture_unavailable: '截图功能还在开发中',
  command_not_allowed: '这个窗口不能这样操作',
};

export function problemFor(code: string): Problem {
  const short = SHORT[shellCode(code)];
  if (short) return { text: short };
  const common = commonSentence(code);
  if (common) return { text: common };
  return { text: '这次没能完成', code };
}
