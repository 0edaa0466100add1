// The pet's settings as the page follows them: skin, click mode and the double-click interval, read once
// and changed by their events.
import { useEffect, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../../bridge';
import * as pet from './api';
import type { ClickMode } from './api';
import { isSkin, type SkinId } from './looks';

// `showProblem` keeps a failed first read in the bubble: without the interval no double click is counted.
export function usePetSettings(showProblem: (code: string) => void) {
  const [skin, setSkin] = useState<SkinId>('xiaoya');
  const [clickMode, setClickMode] = useState<ClickMode>('quick_single');
  const [doubleClickMs, setDoubleClickMs] = useState<number | null>(null);

  useEffect(() => {
    const stops = [
      pet.onSkinChanged((value) => isSkin(value) && setSkin(value)),
      pet.onClickModeChanged((value) => {
        if (pet.isClickMode(value)) setClickMode(value);
      }),
    ];
    pet
      .getDoubleClickInterval()
      .then(setDoubleClickMs)
      .catch((error: unknown) => showProblem(errorCode(error)));
    pet
      .getSkinSetting()
      .then((value) => isSkin(value) && setSkin(value))
      .catch(logFailure('reading the pet skin'));
    pet
      .getClickModeSetting()
      .then((value) => {
        if (pet.isClickMode(value)) setClickMode(value);
      })
      .catch(logFailure('reading the click mode'));
    return () => stops.forEach((stop) => stop());
  }, []);

  return { skin, clickMode, doubleClickMs };
}
