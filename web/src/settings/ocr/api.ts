// The local OCR models' commands of the settings page: the status, the installation (answers when the
// models are downloaded, verified and tried) and the removal.
import { invoke } from '../../bridge';

export type LocalOcrPhase = 'missing' | 'downloading' | 'verifying' | 'ready' | 'failed' | 'removing';

export interface LocalOcrStatus {
  phase: LocalOcrPhase;
  installed: boolean;
  modelId: string;
  downloadBytes: number;
  downloadedBytes: number;
  diskBytes: number;
  autoPreparePaused: boolean;
  failureReason: string | null;
}

export const getLocalOcrStatus = () => invoke<LocalOcrStatus>('get_local_ocr_status');
export const installLocalOcrModels = () => invoke<LocalOcrStatus>('install_local_ocr_models', {}, { retry: false });
export const removeLocalOcrModels = () => invoke<LocalOcrStatus>('remove_local_ocr_models', {}, { retry: false });
