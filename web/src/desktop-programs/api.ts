// The calls for the catalogue's desktop programs and the manual orders: discovery's candidates, adding,
// editing, relinking and deleting a program, and the stored orders of a category. Answers are read strictly:
// an answer without the promised shape is a fault of the native side, reported as one.
import { BridgeError, invoke } from '../bridge';

export const DESKTOP_ANSWER_INVALID = 'desktop_answer_invalid';

export interface DesktopCandidate {
  id: string;
  name: string;
  added: boolean;
}

export type OrderKind = 'app' | 'web';

export interface ManualOrder {
  kind: OrderKind;
  category: string;
  ids: string[];
  revision: number;
}

type Obj = Record<string, unknown>;
const isObject = (value: unknown): value is Obj => typeof value === 'object' && value !== null && !Array.isArray(value);
const isText = (value: unknown): value is string => typeof value === 'string';
const isCount = (value: unknown): value is number => typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;

export function readCandidates(value: unknown): DesktopCandidate[] {
  if (!Array.isArray(value)) throw new BridgeError(DESKTOP_ANSWER_INVALID);
  return value.map((item) => {
    if (!isObject(item) || !isText(item.id) || !isText(item.name) || typeof item.added !== 'boolean')
      throw new BridgeError(DESKTOP_ANSWER_INVALID);
    return { id: item.id, name: item.name, added: item.added };
  });
}

export function readOrder(value: unknown): ManualOrder {
  if (
    !isObject(value) ||
    (value.kind !== 'app' && value.kind !== 'web') ||
    !isText(value.category) ||
    !Array.isArray(value.ids) ||
    !value.ids.every(isText) ||
    !isCount(value.revision)
  )
    throw new BridgeError(DESKTOP_ANSWER_INVALID);
  return { kind: value.kind, category: value.category, ids: value.ids, revision: value.revision };
}

export const listCandidates = (generation: number) =>
  invoke<unknown>('list_desktop_app_candidates', { generation }).then(readCandidates);

// What the user chose as the program: a candidate, a typed path, or neither (the native file dialog asks).
export type ProgramChoice = { candidateId: string } | { path: string } | Record<string, never>;

// The new program's id, or null when the user closed the file dialog without a file.
function readId(value: unknown): string | null {
  if (value === null) return null;
  if (!isText(value)) throw new BridgeError(DESKTOP_ANSWER_INVALID);
  return value;
}

export const addProgram = (generation: number, name: string, category: string, choice: ProgramChoice) =>
  invoke<unknown>('manage_desktop_navigation', { action: 'add', generation, name, category, ...choice }).then(readId);
export const editProgram = (generation: number, toolId: string, name: string, category: string) =>
  invoke<unknown>('manage_desktop_navigation', { action: 'edit', generation, toolId, name, category }).then(readId);
export const relinkProgram = (generation: number, toolId: string, choice: ProgramChoice) =>
  invoke<unknown>('manage_desktop_navigation', { action: 'relink', generation, toolId, ...choice }).then(readId);
export const deleteProgram = (generation: number, toolId: string) =>
  invoke<unknown>('manage_desktop_navigation', { action: 'delete', generation, toolId }).then(readId);

export const getOrders = (generation: number) =>
  invoke<unknown>('get_navigation_orders', { generation }).then((value) => {
    if (!Array.isArray(value)) throw new BridgeError(DESKTOP_ANSWER_INVALID);
    return value.map(readOrder);
  });
export const saveOrder = (generation: number, order: ManualOrder) =>
  invoke<unknown>('save_navigation_order', { generation, order }).then(readOrder);
