import type { View } from '../label';
import './placeholder.css';

const TITLES: Record<View, string> = {
  pet: 'Tavolet',
  workbench: 'Tavolet',
  'voice-overlay': '语音输入',
  'capture-result': '截图完成',
  'health-reminder': '健康提醒',
  'conversion-donut': '文件转换',
  'scroll-control': '滚动截图',
  capture: '截图',
  pin: '贴图',
  unknown: 'Tavolet',
};

// The surface of a window whose own page has not been built yet: its title.
export function Placeholder({ view }: { view: View }) {
  const title = TITLES[view];
  return <div class="chip">{title}</div>;
}
