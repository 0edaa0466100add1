// The recording controls' words: every code of the session, the capture and the writer as a sentence.
import { commonSentence } from '../../bridge';
import type { Problem } from '../../ui';

const SENTENCES: Record<string, string> = {
  recorder_window_required: '录音只能在工作台里进行。',
  meeting_source_invalid: '请选择麦克风、系统声音或混合。',
  meeting_state_lock_failed: '录音状态暂时不可用，请重启程序后再试。',
  meeting_clock_failed: '系统时间不正确，请校准时间后再录音。',
  meeting_already_active: '已经有一段录音正在进行。',
  meeting_id_exhausted: '录音次数已用尽，请重启程序。',
  meeting_session_stale: '这段录音已经结束，页面已更新。',
  meeting_transition_invalid: '录音状态已变化，请再试一次。',
  meeting_audio_missing: '录音已中断，请重新开始。',
  meeting_stop_not_allowed: '现在还不能停止录音。',
  meeting_stop_task_failed: '停止录音时出错，已录下的内容列在下面，可以恢复。',
  meeting_devices_unavailable: '读取不到麦克风列表，请检查声音设置。',
  meeting_disk_space_low: '磁盘空间不足，请清理后再录音。',
  meeting_device_id_invalid: '这个麦克风无法识别，请重新选择。',
  meeting_device_disconnected: '所选的麦克风已断开，请重新选择。',
  meeting_device_missing: '没有找到麦克风，请连接后再试。',
  meeting_output_device_missing: '没有找到扬声器或耳机，无法录制系统声音。',
  meeting_output_config_unavailable: '读取不到扬声器的声音格式，无法录制系统声音。',
  meeting_output_config_unsupported: '扬声器的声音格式不受支持，无法录制系统声音。',
  meeting_default_config_unavailable: '读取不到麦克风的声音格式。',
  meeting_configs_unavailable: '读取不到麦克风支持的声音格式。',
  meeting_config_unsupported: '这个麦克风的声音格式不受支持。',
  meeting_mix_config_unsupported: '这个麦克风无法和系统声音一起录制，请换一个麦克风或只录一种声音。',
  meeting_sample_format_unsupported: '声音设备的采样格式不受支持。',
  meeting_stream_build_failed: '没能打开声音设备，请稍后再试。',
  meeting_stream_start_failed: '声音设备没有开始录音，请稍后再试。',
  meeting_writer_thread_failed: '录音文件没有正常写完，已录下的内容列在下面，可以恢复。',
  meeting_record_id_invalid: '录音编号无效，请再试一次。',
  meeting_audio_config_invalid: '声音格式无效，无法写入录音文件。',
  meeting_file_create_failed: '没能创建录音文件，请检查录音文件夹。',
  meeting_wav_create_failed: '没能写入录音文件头，请检查录音文件夹。',
  meeting_disk_query_failed: '读取不到磁盘剩余空间。',
  meeting_audio_limit: '录音文件已达到大小上限。',
  meeting_writer_closed: '录音文件已经关闭。',
  meeting_wav_write_failed: '写入录音文件失败。',
  meeting_wav_flush_failed: '更新录音文件失败。',
  meeting_file_sync_failed: '没能把录音文件写入磁盘。',
  meeting_wav_finalize_failed: '没能写完录音文件。',
  meeting_file_rename_failed: '没能保存录音文件，请检查文件是否被其他程序占用。',
  meeting_file_metadata_failed: '没能读取录音文件的大小。',
  meeting_capture_failed: '录音中断了：声音设备、磁盘或文件出了问题。已录下的内容列在下面，可以恢复。',
  meeting_store_lock_failed: '录音库暂时不可用，请重启程序后再试。',
  meeting_record_title_invalid: '录音标题无效。',
  meeting_record_extension_invalid: '录音文件类型无法识别。',
  meeting_record_insert_failed: '没能把录音存入录音库，已录下的内容列在下面，可以恢复。',
  meeting_record_file_missing: '找不到刚录好的文件。',
  meeting_file_not_finalized: '录音文件没有写完，已录下的内容列在下面，可以恢复。',
  update_required: '需要先完成更新。',
};

const GENERAL = '录音没有完成，请稍后再试。';

export function recordingProblemFor(code: string): Problem {
  const sentence = SENTENCES[code] ?? commonSentence(code);
  return sentence ? { text: sentence } : { text: GENERAL, code };
}

const pad = (n: number) => String(n).padStart(2, '0');

// 00:07, 12:30, 1:02:03
export function elapsedLabel(ms: number): string {
  const seconds = Math.floor(ms / 1000);
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${pad(m)}:${pad(s)}`;
}
