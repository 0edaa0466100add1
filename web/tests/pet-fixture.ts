// The pet window as the native side first describes it, at scale 1: a 150 pixel figure inside a 120 pixel
// margin, with the settings' defaults.
import { ok, type FakeAnswer } from './page-harness';

export const LAYOUT = { petX: 120, petY: 120, handleX: 120, handleY: 120, menuX: 0, menuY: 0 };
export const SURFACE = { revision: 1, mode: 'normal', side: 'left', petWidth: 150, petHeight: 150, below: false, motion: null, layout: LAYOUT };

export const answerPet = (command: string): FakeAnswer => {
  if (command === 'get_pet_surface') return ok(SURFACE);
  if (command === 'get_pet_double_click_interval_ms') return ok(400);
  if (command === 'get_pet_click_mode_setting') return ok('quick_single');
  if (command === 'get_pet_skin_setting') return ok('xiaoya');
  return ok(null);
};
