// The conversion page's commands, with the shapes of their answers.
import { Channel, invoke, listen } from '../bridge';

export interface SelectedFile {
  name: string;
  path: string;
}

export interface FileEntry {
  source?: string;
  state?: string;
  progress?: number;
  outputs?: string[];
  errorCode?: string | null;
}

// A status the run published: its "kind" and whatever members that kind carries.
export interface ConversionMessage {
  kind: string;
  progress?: number;
  files?: FileEntry[];
  code?: string;
  formats?: { id: string; name: string }[];
  advanced?: boolean;
  component?: string;
  downloadedBytes?: number;
  totalBytes?: number;
}

export interface ComponentStatus {
  id: string;
  name: string;
  version: string;
  installed: boolean;
  downloadBytes: number;
  installedBytes: number;
}

export interface ConversionStatus {
  busy: boolean;
  components: ComponentStatus[];
  files: SelectedFile[];
  gestureEnabled: boolean;
  last: ConversionMessage | null;
}

// Announced when a run starts or ends outside the page (the donut), or the selection changes.
export const CHANGED_EVENT = 'conversion://changed';
export const onChanged = (handler: () => void) => listen(CHANGED_EVENT, handler);

export const getStatus = () => invoke<ConversionStatus>('get_conversion_status');
export const selectFiles = () => invoke<SelectedFile[]>('select_conversion_files', { paths: null });
export const cancel = () => invoke<null>('cancel_file_conversion');
export const openResult = (index: number) => invoke<null>('open_conversion_result', { index });
export const getGesture = () => invoke<boolean>('get_conversion_gesture_setting');
export const setGesture = (enabled: boolean) => invoke<boolean>('set_conversion_gesture_setting', { enabled });

function statusChannel(onMessage: (message: ConversionMessage) => void) {
  return new Channel<unknown>((raw) => {
    try {
      const message = (typeof raw === 'string' ? JSON.parse(raw) : raw) as ConversionMessage;
      if (message && typeof message.kind === 'string') onMessage(message);
    } catch {
      // A message that is not a status is not ours to show.
    }
  });
}

// Downloads and installs the components; the preparation's statuses arrive on the channel like a run's.
export function prepare(ids: string[], onMessage: (message: ConversionMessage) => void) {
  const channel = statusChannel(onMessage);
  return invoke<null>('prepare_conversion_components', { ids, onProgress: channel }).then(
    (answer) => answer,
    (error: unknown) => {
      channel.close();
      throw error;
    },
  );
}

// Starts a run on the stored selection; its statuses arrive as compact JSON texts on the channel.
export function run(target: string, advanced: boolean, onMessage: (message: ConversionMessage) => void) {
  const channel = new Channel<unknown>((raw) => {
    try {
      const message = (typeof raw === 'string' ? JSON.parse(raw) : raw) as ConversionMessage;
      if (message && typeof message.kind === 'string') onMessage(message);
    } catch {
      // A message that is not a status is not ours to show.
    }
  });
  return invoke<null>('run_file_conversion', { target, advanced, onProgress: channel }).then(
    (answer) => answer,
    (error: unknown) => {
      channel.close();
      throw error;
    },
  );
}
