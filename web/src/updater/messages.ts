// The update section's words for its states and the codes its commands answer.
import type { Problem } from '../ui';
import type { UpdateOffer } from './api';

export function checkProblem(code: string): Problem {
  if (code === 'update_busy') return { text: '更新操作正在进行，请稍候' };
  return { text: '更新失败，请重试' };
}

const INSTALL_PROBLEMS: Record<string, string> = {
  update_recording_active: '请先结束会议录音或转写，再安装更新',
  update_capture_active: '请先结束截图编辑，再安装更新',
  update_voice_active: '请先结束语音输入，再安装更新',
  update_ai_active: '请等当前回答完成，再安装更新',
  update_conversion_active: '请先结束文件转换或组件准备，再安装更新',
  update_busy: '更新操作正在进行，请稍候',
};

export function installProblem(code: string): Problem {
  return { text: INSTALL_PROBLEMS[code] ?? '更新失败，请重试' };
}

// Whole percent, rounded down and at most 100; none while the total is unknown or zero.
export function downloadPercent(downloadedBytes: number, totalBytes: number | null): number | null {
  if (!totalBytes || totalBytes <= 0) return null;
  return Math.min(100, Math.floor((downloadedBytes * 100) / totalBytes));
}

export function sizeText(bytes: number | null): string {
  if (bytes === null) return '大小未知';
  if (bytes < 1024 * 1024) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function enforcementText(offer: UpdateOffer, enforced: boolean): string {
  if (enforced) return '这是必需的更新：安装完成前，其他功能会暂停使用。';
  if (offer.enforcement === 'urgent') return '这是重要更新，建议尽快安装。';
  if (offer.enforcement === 'restart') return '下次启动时需要安装这个更新。';
  return '可选更新，方便时安装即可。';
}
