// The recorder page's words: the codes of the library commands as sentences, and how a recording's
// length, size, date and transcription state read.
import { commonSentence } from '../bridge';
import type { Problem } from '../ui';
import type { MeetingRecord, TranscriptionStatus } from './api';

const SENTENCES: Record<string, string> = {
  recorder_window_required: '录音库只能在工作台里使用。',
  meeting_store_lock_failed: '录音库暂时不可用，请重启程序后再试。',
  meeting_record_query_failed: '没能读取录音列表，请稍后再试。',
  meeting_search_invalid: '搜索内容最长 200 个字。',
  meeting_search_failed: '搜索没有完成，请再试一次。',
  meeting_transcription_lock_failed: '转写记录暂时不可用，请稍后再试。',
  meeting_transcription_read_failed: '没能读取转写进度，请稍后再试。',
  meeting_transcription_phase_invalid: '转写记录里有无法识别的状态。',
  meeting_record_id_invalid: '这条录音无法识别。',
  meeting_record_title_invalid: '标题不能为空，最长 120 个字。',
  meeting_record_not_found: '这条录音已不存在，请刷新后重试。',
  meeting_record_extension_invalid: '这条录音的文件类型无法识别。',
  meeting_record_not_recoverable: '这条录音已经保存好了，不需要恢复。',
  meeting_record_file_missing: '找不到这条录音的文件，它可能已被移动或删除。',
  meeting_record_wav_invalid: '录音文件已损坏或没有录到声音，无法恢复。文件仍然保留。',
  meeting_file_sync_failed: '没能把录音文件写入磁盘，请稍后再试。',
  meeting_file_metadata_failed: '没能读取录音文件的大小，请稍后再试。',
  meeting_file_rename_failed: '没能移动录音文件，请检查文件是否被其他程序占用。',
  meeting_record_update_failed: '没能保存修改，请稍后再试。',
  meeting_record_busy: '这条录音正在录制或转写，结束后才能删除。',
  meeting_runtime_lock_failed: '录音状态暂时不可用，请稍后再试。',
  meeting_record_delete_failed: '没能删除录音，录音和文件都还在。',
  meeting_tombstone_cleanup_failed: '录音已删除，残留的文件会在下次启动时清理。',
  meeting_transcription_busy: '这条录音的转写正在停止，请稍后再试。',
  meeting_transcription_join_failed: '转写任务没有正常结束，请再试一次。',
  meeting_playback_failed: '没能打开播放器，请检查系统是否设置了默认的音频播放程序。',
  meeting_reveal_failed: '没能打开文件夹，请稍后再试。',
  update_required: '需要先完成更新。',
  workbench_state_failed: '工作台暂时不可用，请稍后再试。',
};

const GENERAL = '操作没有完成，请稍后再试。';

export function recorderProblemFor(code: string): Problem {
  const sentence = SENTENCES[code] ?? commonSentence(code);
  return sentence ? { text: sentence } : { text: GENERAL, code };
}

const pad = (n: number) => String(n).padStart(2, '0');

// 0:07, 12:30, 1:02:03
export function durationLabel(ms: number): string {
  const seconds = Math.floor(ms / 1000);
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

export function sizeLabel(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  return `${(bytes / 1024 / 1024 / 1024).toFixed(2)} GB`;
}

export function dateLabel(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function transcriptionLabel(status: TranscriptionStatus | null): string {
  if (!status) return '未转写';
  switch (status.phase) {
    case 'recognizing':
      return `正在识别 ${status.completedSegments}/${status.totalSegments}`;
    case 'polishing':
      return `正在润色（已完成 ${status.polishedSegments} 段）`;
    case 'completed':
      return '已转写';
    case 'interrupted':
      return '转写已中断';
    case 'cancelled':
      return '转写已取消';
    case 'failed':
      return '转写失败';
    case 'polish_failed':
      return '润色失败';
  }
}

export function recordDetail(record: MeetingRecord): string {
  return [durationLabel(record.durationMs), sizeLabel(record.bytes), dateLabel(record.createdAtMs), transcriptionLabel(record.transcription)].join(' · ');
}
