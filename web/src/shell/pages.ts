// The workbench's pages in their fixed order, and the rule by which a page notice of the native side is
// applied: only one of the eight pages, and only when its revision is not lower than the last one applied,
// so that a late notice never moves the page back.

export type WorkbenchPage =
  | 'tools'
  | 'quick_ai'
  | 'recorder'
  | 'settings'
  | 'audio_import'
  | 'voice_result'
  | 'health'
  | 'conversion';

export interface PageInfo {
  page: WorkbenchPage;
  title: string;
  // 20 x 20 outline icon, one path. Settings are sliders: a sun would read as the theme switch.
  icon: string;
}

export const PAGES: readonly PageInfo[] = [
  { page: 'tools', title: '工具', icon: 'M4 4h5v5H4z M11 4h5v5h-5z M4 11h5v5H4z M11 11h5v5h-5z' },
  { page: 'quick_ai', title: '快捷 AI', icon: 'M4 5h12v8H9l-4 3v-3H4z M7 9h6' },
  { page: 'recorder', title: '会议录音', icon: 'M10 3a2.5 2.5 0 0 1 2.5 2.5v4a2.5 2.5 0 0 1-5 0v-4A2.5 2.5 0 0 1 10 3z M5.5 9.5a4.5 4.5 0 0 0 9 0 M10 14v3' },
  { page: 'settings', title: '设置', icon: 'M3.5 6.5h8 M14.5 6.5h2 M13 4.5v4 M3.5 13.5h2 M8.5 13.5h8 M7 11.5v4' },
  { page: 'audio_import', title: '导入音频', icon: 'M10 3v9 M6.5 8.5L10 12l3.5-3.5 M4 14v2.5h12V14' },
  { page: 'voice_result', title: '语音结果', icon: 'M4 10h1.5 M7 7v6 M10 4.5v11 M13 7v6 M14.5 10H16' },
  { page: 'health', title: '健康提醒', icon: 'M10 16s-6-3.6-6-8a3.2 3.2 0 0 1 6-1.6A3.2 3.2 0 0 1 16 8c0 4.4-6 8-6 8z' },
  { page: 'conversion', title: '文件转换', icon: 'M5 7h9l-2.5-2.5 M15 13H6l2.5 2.5' },
];

export function isWorkbenchPage(value: unknown): value is WorkbenchPage {
  return typeof value === 'string' && PAGES.some((p) => p.page === value);
}

export function pageTitle(page: WorkbenchPage): string {
  return PAGES.find((p) => p.page === page)?.title ?? '';
}

export interface PageNotice {
  page: WorkbenchPage;
  revision: number;
}

// The notice to apply, or null when it must be dropped (malformed, unknown page, or older than `last`).
export function acceptNotice(last: number, notice: unknown): PageNotice | null {
  if (typeof notice !== 'object' || notice === null) return null;
  const { page, revision } = notice as { page?: unknown; revision?: unknown };
  if (!isWorkbenchPage(page)) return null;
  if (typeof revision !== 'number' || !Number.isInteger(revision) || revision < 0) return null;
  if (revision < last) return null;
  return { page, revision };
}
