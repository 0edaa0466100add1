// The pet's section of the settings page: its size preset, its figure (the two skins as small pictures) and
// how a click on it opens the workbench. A size takes effect on the pet window at once; the skin and the
// click mode reach the pet page by their events. Every choice shows what the native side answered, and goes
// back with a sentence when it was refused.
import { useState } from 'preact/hooks';
import { commonSentence, errorCode } from '../../bridge';
import { Row } from '../../settings-kit/parts';
import { useSavedValue } from '../../settings-kit/useSavedValue';
import { PictureChoice, ProblemLine, Segmented, type Problem } from '../../ui';
import * as pet from './api';
import type { ClickMode, SizePreset } from './api';
import { PetFigure } from './figures';
import { isSkin, type SkinId } from './looks';
import './pet-section.css';

const SIZE_OPTIONS: ReadonlyArray<{ value: SizePreset; label: string }> = [
  { value: 'small', label: '小' },
  { value: 'standard', label: '标准' },
  { value: 'large', label: '大' },
];

const CLICK_OPTIONS: ReadonlyArray<{ value: ClickMode; label: string }> = [
  { value: 'quick_single', label: '单击' },
  { value: 'double_click', label: '双击' },
];

const CLICK_HINTS: Record<ClickMode, string> = {
  quick_single: '单击桌宠打开或收起工作台。',
  double_click: '双击桌宠才打开或收起工作台，单击不会误开；两次点击的间隔跟随系统的双击速度。',
};

const SKIN_NAMES: Record<SkinId, string> = { xiaoya: '小鸭', porcelain: '青瓷' };

const SENTENCES: Record<string, string> = {
  pet_size_write_failed: '没能保存桌宠大小，桌宠已恢复原来的大小。',
  pet_size_lock_failed: '没能保存桌宠大小，桌宠已恢复原来的大小。',
  pet_position_failed: '没能改变桌宠的大小，桌宠保持原来的大小。',
  pet_monitor_read_failed: '没能读取桌宠所在的屏幕，桌宠保持原来的大小。',
  pet_monitor_missing: '找不到桌宠所在的屏幕，桌宠保持原来的大小。',
  pet_window_not_found: '找不到桌宠窗口，请重新启动 Tavolet。',
  pet_skin_write_failed: '没能保存桌宠形象，请稍后再试。',
  pet_skin_lock_failed: '没能保存桌宠形象，请稍后再试。',
  pet_skin_notify_failed: '桌宠没能换上新形象，已恢复原来的形象。',
  pet_click_mode_write_failed: '没能保存点击方式，请稍后再试。',
  pet_click_mode_lock_failed: '没能保存点击方式，请稍后再试。',
  pet_click_mode_notify_failed: '桌宠没能收到新的点击方式，已恢复原来的方式。',
  update_required: '正在更新 Tavolet，更新完成后再修改。',
  settings_window_required: '这项设置只能在工作台里修改。',
};

function problemFor(code: string, general: string): Problem {
  const sentence = SENTENCES[code] ?? (code.endsWith('_read_failed') ? '没能读取桌宠的设置，显示的是默认值。' : null) ?? commonSentence(code);
  return sentence ? { text: sentence } : { text: general, code };
}

// One setting that moves at once and goes back when the native side refuses: `accept` checks an answer
// (one it does not take leaves the value shown).
function useSetting<T extends string>(
  initial: T,
  read: () => Promise<unknown>,
  write: (value: T) => Promise<unknown>,
  accept: (value: unknown) => value is T,
  general: string,
  setProblem: (problem: Problem | null) => void,
) {
  const saved = useSavedValue<T>({
    initial,
    read: () => read().then((stored) => (accept(stored) ? stored : initial)),
    write: (value) => write(value).then((stored) => (accept(stored) ? stored : value)),
    onSaved: () => setProblem(null),
    onReadFailure: (error) => setProblem(problemFor(errorCode(error), '没能读取桌宠的设置，显示的是默认值。')),
    onWriteFailure: (error) => setProblem(problemFor(errorCode(error), general)),
  });
  return [saved.value, saved.save, saved.ready] as const;
}

export function PetSection() {
  const [problem, setProblem] = useState<Problem | null>(null);
  const [size, saveSize, sizeReady] = useSetting<SizePreset>('standard', pet.getSizeSetting, pet.setSizeSetting, pet.isSizePreset, '没能改变桌宠大小。', setProblem);
  const [skin, saveSkin, skinReady] = useSetting<SkinId>('xiaoya', pet.getSkinSetting, pet.setSkinSetting, isSkin, '没能换上这个形象。', setProblem);
  const [clickMode, saveClickMode, clickModeReady] = useSetting<ClickMode>(
    'quick_single',
    pet.getClickModeSetting,
    pet.setClickModeSetting,
    pet.isClickMode,
    '没能保存点击方式。',
    setProblem,
  );
  const skins = (['xiaoya', 'porcelain'] as const).map((id) => ({
    value: id,
    label: SKIN_NAMES[id],
    picture: <PetFigure skin={id} pose="idle" />,
  }));
  return (
    <section class="settings-section panel" aria-labelledby="settings-pet">
      <h2 id="settings-pet">桌宠</h2>
      <Row title="大小" hint="改变后立即生效。">
        <Segmented label="桌宠大小" disabled={!sizeReady} value={size} options={SIZE_OPTIONS} onChange={saveSize} />
      </Row>
      <Row title="形象">
        <PictureChoice label="桌宠形象" disabled={!skinReady} value={skin} options={skins} onChange={saveSkin} />
      </Row>
      <Row title="点击方式" hint={CLICK_HINTS[clickMode]}>
        <Segmented label="点击方式" disabled={!clickModeReady} value={clickMode} options={CLICK_OPTIONS} onChange={saveClickMode} />
      </Row>
      <ProblemLine problem={problem} />
    </section>
  );
}
