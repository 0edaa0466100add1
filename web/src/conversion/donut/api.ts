// The donut window's two commands and its event, with the view the native side publishes.
import { invoke, listen } from '../../bridge';

export interface DonutFormat {
  id: string;
  name: string;
  advanced: boolean;
}

export interface DonutView {
  session: number;
  revision: number;
  phase: '' | 'probe' | 'inspecting' | 'choosing' | 'running' | 'done' | 'error';
  filename: string;
  count: number;
  formats: DonutFormat[];
  hover: number | null;
  message: string;
  progress: number | null;
}

export type DonutAction = 'open' | 'cancel' | 'dismiss';

export const DONUT_EVENT = 'conversion://donut';
export const getDonut = () => invoke<DonutView>('get_conversion_donut');
export const donutAction = (session: number, action: DonutAction) =>
  invoke<null>('conversion_donut_action', { session, action });
export const onDonut = (handler: (view: DonutView) => void) => listen<DonutView>(DONUT_EVENT, handler);
