// The workbench frame's own commands and events: the window's controls, the settings section another window
// sends the user to, the required update, and the makers' notices. Which page is presented is the shell's
// (shell/api.ts), since the pages ask for it too.
import { invoke, listen } from '../bridge';
import { UPDATE_REQUIRED_EVENT } from '../wake';

export const minimize = () => invoke<null>('minimize_workbench');
export const toggleMaximize = () => invoke<null>('toggle_workbench_maximize');
export const close = () => invoke<null>('close_workbench');
// Ends the program: the header's own exit, and the close control while a required update is enforced.
export const exitApp = () => invoke<null>('exit_app');
// Brings back a pet that "隐藏桌宠" hid (and puts a shown one back in its place).
export const showPet = () => invoke<null>('show_pet_window_command');
// "隐藏桌宠": hides the workbench and then the pet, until "显示桌宠" or the next launch brings it back.
export const hidePet = () => invoke<null>('hide_pet');
// {"section": ...}: the settings section another window sent the user to, after the page notice.
export const onSettingsSection = (handler: (payload: unknown) => void) => listen<unknown>('workbench://settings-section', handler);
// The frame is built only when the window is first shown; a required update announced before that is
// kept, so that the frame starts in that state.
let updateRequired = false;
listen(UPDATE_REQUIRED_EVENT, () => {
  updateRequired = true;
});
export const onUpdateRequired = (handler: () => void) => {
  if (updateRequired) handler();
  return listen(UPDATE_REQUIRED_EVENT, handler);
};

// ---- The makers' notices: the list (public, no sign-in), a notice image as a PNG data URL, and a notice link
// opened with the desktop's browser. Every answer is decoded strictly: a reply of another shape is an error.

export type NoticeKind = 'announcement' | 'news' | 'advertisement';
export type Notice = {
  id: number;
  title: string;
  body: string;
  severity: string;
  contentKind: NoticeKind;
  startsAt: string | null;
  endsAt: string | null;
  updatedAt: string;
};

const KEYS = ['id', 'title', 'body', 'severity', 'contentKind', 'startsAt', 'endsAt', 'updatedAt'];
const KINDS: readonly string[] = ['announcement', 'news', 'advertisement'];

export class AnswerShapeError extends Error {}

const isText = (value: unknown): value is string => typeof value === 'string';
const isTextOrNull = (value: unknown) => value === null || isText(value);

export function decodeNotices(value: unknown): Notice[] {
  if (!Array.isArray(value)) throw new AnswerShapeError('the notices are not a list');
  return value.map((item: unknown) => {
    if (typeof item !== 'object' || item === null || Array.isArray(item)) throw new AnswerShapeError('a notice is not a record');
    const record = item as Record<string, unknown>;
    const keys = Object.keys(record);
    if (keys.length !== KEYS.length || !KEYS.every((key) => keys.includes(key))) throw new AnswerShapeError('a notice has other keys');
    const ok =
      Number.isSafeInteger(record.id) &&
      isText(record.title) &&
      isText(record.body) &&
      isText(record.severity) &&
      isText(record.contentKind) &&
      KINDS.includes(record.contentKind) &&
      isTextOrNull(record.startsAt) &&
      isTextOrNull(record.endsAt) &&
      isText(record.updatedAt);
    if (!ok) throw new AnswerShapeError('a notice field has another type');
    return record as unknown as Notice;
  });
}

export function decodeDataUrl(value: unknown): string {
  if (!isText(value) || !value.startsWith('data:image/png;base64,')) throw new AnswerShapeError('not a PNG data URL');
  return value;
}

export const getNotices = () => invoke<unknown>('get_public_announcements').then(decodeNotices);
export const getNoticeImage = (url: string) => invoke<unknown>('get_announcement_image', { url }).then(decodeDataUrl);
export const openNoticeLink = (url: string) =>
  invoke<unknown>('open_announcement_link', { url }).then((value) => {
    if (value !== null) throw new AnswerShapeError('the opener answered something');
  });
