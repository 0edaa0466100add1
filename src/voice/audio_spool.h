// The dictation audio spool: the overlay page's 16-bit samples at 16000 Hz go into one ".wav.part" file in
// "voice-audio", which becomes a finished ".wav" recording when the page ends the recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/guarded.h"
#include "voice/session.h"

namespace tavolet::voice {

inline constexpr std::string_view kAudioSpoolModule = "tavolet_lib::voice::audio_spool";
inline constexpr std::uint32_t kVoiceSampleRate = 16000;
inline constexpr std::size_t kVoiceChunkLimit = 8000;
inline constexpr std::uint64_t kVoiceSessionSampleLimit = 4'800'000;  // 300 s

struct VoiceSpool {
  std::filesystem::path part_path;
  std::filesystem::path final_path;
  std::uint64_t session_id = 0;
  std::uint64_t generation = 0;
  int fd = -1;
  std::uint64_t samples = 0;
};

struct FinishedVoiceAudio {
  std::uint64_t session_id = 0;
  std::uint64_t generation = 0;
  std::filesystem::path path;
  std::uint64_t samples = 0;
  std::uint32_t sample_rate = kVoiceSampleRate;
  std::uint16_t channels = 1;
  // Set once a history row names the file: from then on the row owns it, and the spool only forgets the
  // record (the row's deletion, clear and retention remove the file).
  bool owned_by_history = false;
};

struct VoiceAudioSummary {
  std::uint64_t samples = 0;
  std::uint64_t duration_ms = 0;
};

class VoiceAudioState {
 public:
  explicit VoiceAudioState(std::filesystem::path folder) : folder(std::move(folder)) {}
  ~VoiceAudioState();
  VoiceAudioState(const VoiceAudioState&) = delete;
  VoiceAudioState& operator=(const VoiceAudioState&) = delete;

  const std::filesystem::path folder;
  // How the samples reach the spool file (pwrite by default): a test puts a layer here that fails a write
  // halfway, as a full disk or a size limit does.
  std::function<std::ptrdiff_t(int fd, const void* data, std::size_t size, std::int64_t offset)> write_at;
  core::Guarded<std::optional<VoiceSpool>> spool{"voice_audio_state_lock_failed"};
  core::Guarded<std::optional<FinishedVoiceAudio>> finished{"voice_audio_state_lock_failed"};
};

// The 44-byte header for that many samples, written at offset 0.
core::Status write_wav_header(int fd, std::uint64_t samples);
std::uint64_t voice_duration_ms(std::uint64_t samples);

core::Status begin_voice_audio(VoiceAudioState& audio, VoiceInputState& input, VoiceSessionToken token);
core::Status append_voice_pcm(VoiceAudioState& audio, VoiceInputState& input, VoiceSessionToken token,
                              std::span<const std::int16_t> samples);
core::Result<VoiceAudioSummary> finish_voice_audio(VoiceAudioState& audio, VoiceInputState& input,
                                                   VoiceSessionToken token);
core::Status abort_voice_audio(VoiceAudioState& audio, VoiceInputState& input, VoiceSessionToken token);

// A spool or record of another token answers "voice_session_stale" unless `foreign_is_fine`, which leaves
// it alone: a cancel ends its own session's audio and must not be stopped by what another session left.
core::Status abort_voice_spool(VoiceAudioState& audio, VoiceSessionToken token, bool foreign_is_fine = false);
core::Status remove_voice_audio_file(VoiceAudioState& audio, VoiceSessionToken token,
                                     bool foreign_is_fine = false);
// Hands the token's finished recording over to the history row that names it: the record stays readable (a
// retry recognises it again) but no spool step deletes the file any more.
core::Status hand_voice_audio_to_history(VoiceAudioState& audio, VoiceSessionToken token);
// A spool left open by a session that is no longer current is of no use to anyone: it is deleted. A spool
// of the given token stays.
core::Status abort_foreign_voice_spool(VoiceAudioState& audio, VoiceSessionToken current);
// The finished record, copied, when it belongs to the token.
core::Result<std::optional<FinishedVoiceAudio>> read_finished_voice_audio(VoiceAudioState& audio,
                                                                          VoiceSessionToken token);
// At start-up no recording can be in progress: every ".wav.part" in the folder is a leftover.
void sweep_voice_audio_folder(const std::filesystem::path& folder);

}  // namespace tavolet::voice
