/*
 * Takes one dictation recording at a time from its first samples to a finished WAV file.
 * begin_voice_audio creates a part file with a placeholder header, append_voice_pcm adds blocks of
 * samples, and finish_voice_audio completes the header, renames the file and records it as
 * finished. VoiceAudioState holds the open spool and the finished record, each behind its own
 * lock, and the session token decides who may touch them. Beginning and finishing also move the
 * session's phase, to recording and then to recognizing.
 */
#include "voice/audio_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "core/file_ops.h"
#include "core/log.h"
#include "core/uuid.h"
#include "core/wav.h"

namespace tavolet::voice {

using core::Result;
using core::Status;
namespace fs = std::filesystem;

namespace {

// Both numbers must match: the same session id with another generation is a different owner.
bool owned_by(std::uint64_t session_id, std::uint64_t generation, VoiceSessionToken token) {
  return session_id == token.session_id && generation == token.generation;
}

using WriteAt = std::function<std::ptrdiff_t(int, const void*, std::size_t, std::int64_t)>;

// Loops because pwrite may take fewer bytes than asked: if 60 of 100 bytes go out at offset 44,
// the next call writes 40 at offset 104. On failure the bytes already written stay in the file, so
// the caller has to deal with a partial block.
bool write_all_at(int fd, const std::uint8_t* data, std::size_t size, off_t offset,
                  const WriteAt& write_at = {}) {
  while (size > 0) {
    const auto n = write_at ? write_at(fd, data, size, offset) : ::pwrite(fd, data, size, offset);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// A file that is already gone counts as deleted.
bool delete_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return !ec || ec == std::errc::no_such_file_or_directory;
}

void log_begin_error(std::string_view code) {
  core::log::error(kVoiceModule)
      .kv("target", "voice_audio")
      .kv("action", "begin")
      .kv("status", "error")
      .kv("code", code);
}

// Takes out and deletes a spool (open, then closed). Answers whether the deletion went well.
bool discard_spool(VoiceSpool spool) {
  // POSIX lets an open file be unlinked; its data goes once the last descriptor is closed. The
  // close follows even when the deletion failed, so the descriptor does not leak.
  const bool deleted = delete_file(spool.part_path);
  if (spool.fd >= 0) ::close(spool.fd);
  return deleted;
}

}  // namespace

// Closes a descriptor that is still open but leaves the part file on disk for a later
// sweep_voice_audio_folder. try_lock keeps destruction from waiting for the lock.
VoiceAudioState::~VoiceAudioState() {
  if (auto held = spool.try_lock(); held && **held && (**held)->fd >= 0) ::close((**held)->fd);
}

// Used twice for each finished recording: with 0 samples at the beginning, to take up the header's
// place, and with the real count at the end. An error from core::wav_header is passed on before
// the file is touched.
Status write_wav_header(int fd, std::uint64_t samples) {
  const auto header = TRY(core::wav_header(1, kVoiceSampleRate, samples));
  if (!write_all_at(fd, header.data(), header.size(), 0))
    return core::fail("wav_header_write_failed", std::strerror(errno));
  return core::ok();
}

// Caps the product instead of letting it wrap, and rounds down: 24000 samples give 24000000 /
// 16000 = 1500 ms, 15 samples give 0 ms.
std::uint64_t voice_duration_ms(std::uint64_t samples) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t product = samples > kMax / 1000 ? kMax : samples * 1000;
  return product / kVoiceSampleRate;
}

Status abort_voice_spool(VoiceAudioState& audio, VoiceSessionToken token, bool foreign_is_fine) {
  auto spool = TRY(audio.spool.lock());
  // Nothing open counts as success, so an abort can be repeated.
  if (!*spool) return core::ok();
  if (!owned_by((*spool)->session_id, (*spool)->generation, token)) {
    if (foreign_is_fine) return core::ok();
    return core::fail("voice_session_stale");
  }
  // The spool is taken out under the lock and deleted after it, so the lock is not held during the
  // disk work. The state is empty even if the deletion then fails.
  auto taken = std::move(**spool);
  spool->reset();
  spool.unlock();
  if (!discard_spool(std::move(taken))) return core::fail("voice_audio_abort_failed");
  return core::ok();
}

Status abort_foreign_voice_spool(VoiceAudioState& audio, VoiceSessionToken current) {
  auto spool = TRY(audio.spool.lock());
  // No spool and the current token's own spool are both left alone without an error.
  if (!*spool || owned_by((*spool)->session_id, (*spool)->generation, current)) return core::ok();
  auto taken = std::move(**spool);
  spool->reset();
  spool.unlock();
  core::log::info(kAudioSpoolModule)
      .kv("target", "voice_audio")
      .kv("action", "abort_orphan")
      .kv("status", "success")
      .kv("session_id", taken.session_id)
      .kv("generation", taken.generation);
  if (!discard_spool(std::move(taken))) return core::fail("voice_audio_abort_failed");
  return core::ok();
}

Status remove_voice_audio_file(VoiceAudioState& audio, VoiceSessionToken token, bool foreign_is_fine) {
  auto finished = TRY(audio.finished.lock());
  if (!*finished) return core::ok();
  if (!owned_by((*finished)->session_id, (*finished)->generation, token)) {
    if (foreign_is_fine) return core::ok();
    return core::fail("voice_session_stale");
  }
  // Path and flag are copied first because the reset destroys the record. The record is gone
  // before the deletion is tried, so after a failed deletion a second call finds nothing and
  // answers ok.
  auto path = (*finished)->path;
  const bool owned = (*finished)->owned_by_history;
  finished->reset();
  finished.unlock();
  if (!owned && !delete_file(path)) return core::fail("voice_audio_remove_failed");
  return core::ok();
}

Status hand_voice_audio_to_history(VoiceAudioState& audio, VoiceSessionToken token) {
  auto finished = TRY(audio.finished.lock());
  // A missing or foreign record is no error, so ok does not tell the caller that the flag was set.
  if (*finished && owned_by((*finished)->session_id, (*finished)->generation, token))
    (*finished)->owned_by_history = true;
  return core::ok();
}

Result<std::optional<FinishedVoiceAudio>> read_finished_voice_audio(VoiceAudioState& audio,
                                                                    VoiceSessionToken token) {
  auto finished = TRY(audio.finished.lock());
  // A foreign record and no record look alike to the caller: both give an empty optional.
  if (!*finished || !owned_by((*finished)->session_id, (*finished)->generation, token))
    return std::optional<FinishedVoiceAudio>{};
  return *finished;
}

Status begin_voice_audio(VoiceAudioState& audio, VoiceInputState& input, VoiceSessionToken token) {
  // The steps below may delete audio of other sessions, so a stale token has to stop here.
  TRY(check_voice_session(input, token));
  // A recording left over from an earlier session goes before a new one starts.
  {
    auto finished = audio.finished.lock();
    if (!finished) {
      log_begin_error(finished.error().code());
      return std::unexpected(finished.error());
    }
    // Moving from an optional leaves it engaged with a moved-from record, hence the explicit
    // reset. The record is dropped even if history owns the file or the deletion below fails.
    std::optional<FinishedVoiceAudio> old = std::move(**finished);
    finished->get().reset();
    finished->unlock();
    if (old && !old->owned_by_history && !delete_file(old->path)) {
      log_begin_error("voice_audio_remove_failed");
      return core::fail("voice_audio_remove_failed");
    }
  }
  // The token is current, so a spool of any other token belongs to a session that was replaced: it would
  // otherwise block this session's recording for good.
  if (auto orphan = abort_foreign_voice_spool(audio, token); !orphan) {
    log_begin_error(orphan.error().code());
    return orphan;
  }
  {
    auto spool = audio.spool.lock();
    if (!spool) {
      log_begin_error(spool.error().code());
      return std::unexpected(spool.error());
    }
    // Foreign spools were removed just above, so one found here is normally this token's own: a
    // second begin is refused instead of replacing the open file.
    if (**spool) {
      log_begin_error("voice_audio_already_active");
      return core::fail("voice_audio_already_active");
    }
    // The user's own voice: the folder is for the user alone.
    const std::error_code ec = core::make_private_folder(audio.folder);
    auto uuid = core::uuid_v4();
    if (ec || !uuid) {
      log_begin_error("voice_audio_create_failed");
      return core::fail("voice_audio_create_failed");
    }
    // Session 7 with generation 2 gives a name that starts with 7-2- and ends with the UUID, which
    // keeps several recordings of one token apart.
    const std::string base =
        std::to_string(token.session_id) + "-" + std::to_string(token.generation) + "-" + *uuid;
    const auto part = audio.folder / (base + ".wav.part");
    // O_EXCL makes the call fail if the name exists, even as a symbolic link, so no existing file
    // is written into. O_CLOEXEC closes the descriptor in programs started with exec, and 0600
    // leaves access to the user.
    const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || !write_wav_header(fd, 0)) {
      if (fd >= 0) ::close(fd);
      log_begin_error("voice_audio_create_failed");
      return core::fail("voice_audio_create_failed");
    }
    **spool = VoiceSpool{.part_path = part,
                         .final_path = audio.folder / (base + ".wav"),
                         .session_id = token.session_id,
                         .generation = token.generation,
                         .fd = fd,
                         .samples = 0};
  }
  // Runs after the spool lock is released, because abort_voice_spool takes that lock itself when
  // the phase change fails.
  if (auto advanced = advance_voice_phase(input, token, VoicePhase::recording); !advanced) {
    core::ignore_error(abort_voice_spool(audio, token), "the phase error is the answer");
    return advanced;
  }
  core::log::info(kVoiceModule)
      .kv("target", "voice_audio")
      .kv("action", "begin")
      .kv("status", "success")
      .kv("session_id", token.session_id)
      .kv("generation", token.generation);
  return core::ok();
}

Status append_voice_pcm(VoiceAudioState& audio, VoiceInputState& input, VoiceSessionToken token,
                        std::span<const std::int16_t> samples) {
  // The tests of token, size and length come before the file is touched, so a refused block leaves
  // both the count and the bytes as they were.
  TRY(check_voice_session(input, token));
  auto spool = TRY(audio.spool.lock());
  if (!*spool) return core::fail("voice_audio_not_active");
  auto& s = **spool;
  if (!owned_by(s.session_id, s.generation, token)) return core::fail("voice_session_stale");
  if (samples.size() > kVoiceChunkLimit) return core::fail("voice_audio_chunk_too_large");
  // Comparing with the remaining room cannot overflow, which the sum below could without this
  // test.
  if (samples.size() > std::numeric_limits<std::uint64_t>::max() - s.samples)
    return core::fail("voice_audio_sample_overflow");
  const std::uint64_t total = s.samples + samples.size();
  // A block that would cross the limit is refused whole: at 4799000 samples a block of 1000 still
  // fits, one of 2000 does not.
  if (total > kVoiceSessionSampleLimit) return core::fail("voice_audio_session_too_long");
  // The samples go right after the last good ones. A file whose end lies elsewhere was changed behind the
  // spool's back or kept part of a failed write: it is cut back, so the count and the bytes always agree.
  const off_t good_end = static_cast<off_t>(44 + s.samples * 2);
  const off_t end = ::lseek(s.fd, 0, SEEK_END);
  if (end < 0) return core::fail("voice_audio_seek_failed");
  // ftruncate works in both directions: a longer file is cut, and a shorter one is filled up with
  // zero bytes, so lost samples become silence and later ones keep their place.
  if (end != good_end && ::ftruncate(s.fd, good_end) != 0) return core::fail("voice_audio_seek_failed");
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // WAV wants the low byte first whatever the machine's own order is: -2 is 0xFFFE and is stored
    // as FE FF.
    const auto v = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(v);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  if (!write_all_at(s.fd, bytes.data(), bytes.size(), good_end, audio.write_at)) {
    // A write that stopped halfway (a full disk, a size limit) leaves its first bytes: they go, so a later
    // block lands where the count says. When even that fails, the recording cannot be trusted any more and
    // the spool ends here.
    if (::ftruncate(s.fd, good_end) != 0) {
      // s refers into the optional, so it is moved out before the reset and must not be used after
      // it.
      auto broken = std::move(s);
      spool->reset();
      spool.unlock();
      core::ignore_error(discard_spool(std::move(broken)) ? core::ok() : core::fail("voice_audio_abort_failed"),
                         "the write error is the answer");
    }
    return core::fail("voice_audio_write_failed");
  }
  // Raised only after the whole block is written. If a failed write was cut back, the old count
  // still holds and another block can follow.
  s.samples = total;
  return core::ok();
}

Result<VoiceAudioSummary> finish_voice_audio(VoiceAudioState& audio, VoiceInputState& input,
                                             VoiceSessionToken token) {
  TRY(check_voice_session(input, token));
  VoiceSpool taken;
  {
    auto spool = TRY(audio.spool.lock());
    if (!*spool) return core::fail("voice_audio_not_active");
    if (!owned_by((*spool)->session_id, (*spool)->generation, token))
      return core::fail("voice_session_stale");
    // From here the spool belongs to this call alone. If a later step fails, the state has no
    // spool left, so another finish answers voice_audio_not_active.
    taken = std::move(**spool);
    spool->reset();
  }
  // The ".wav.part" of a failed finish stays until the next start sweeps the folder.
  const auto give_up = [&taken](std::string_view code) {
    // Failures both before and after the close come through here; the -1 set after the close keeps
    // the descriptor from being closed twice.
    if (taken.fd >= 0) ::close(taken.fd);
    return core::fail(std::string(code));
  };
  // Replaces the count of 0 from the beginning with the real one. The sync comes before the
  // rename, so the final name is not given to data that has yet to reach the disk.
  if (!write_wav_header(taken.fd, taken.samples)) return give_up("voice_audio_header_failed");
  if (::fsync(taken.fd) != 0) return give_up("voice_audio_sync_failed");
  // The name is renamed only while it still is the file written here: a link or another file put in its
  // place would otherwise become the recording that is uploaded.
  struct stat written {};
  struct stat named {};
  // fstat describes the open file, lstat the name itself without following a link. Equal device
  // and inode numbers show that both are the same file.
  const bool same_file = ::fstat(taken.fd, &written) == 0 && ::lstat(taken.part_path.c_str(), &named) == 0 &&
                         S_ISREG(named.st_mode) && named.st_dev == written.st_dev &&
                         named.st_ino == written.st_ino;
  ::close(taken.fd);
  taken.fd = -1;
  if (!same_file) return give_up("voice_audio_finalize_failed");
  std::error_code ec;
  fs::rename(taken.part_path, taken.final_path, ec);
  if (ec) return give_up("voice_audio_finalize_failed");
  core::log::info(kAudioSpoolModule)
      .kv("target", "voice_audio")
      .kv("action", "finish")
      .kv("status", "success")
      .kv("session_id", token.session_id)
      .kv("generation", token.generation)
      .kv("samples", taken.samples);
  // Keeps the earlier record so that its file can be deleted after the lock is released.
  std::optional<FinishedVoiceAudio> replaced;
  {
    auto finished = audio.finished.lock();
    if (!finished) {
      // Nobody can reach this recording without its record.
      core::ignore_error(delete_file(taken.final_path) ? core::ok() : core::fail("delete"),
                         "the lock error is the answer");
      return std::unexpected(finished.error());
    }
    replaced = std::move(**finished);
    **finished = FinishedVoiceAudio{.session_id = token.session_id,
                                    .generation = token.generation,
                                    .path = taken.final_path,
                                    .samples = taken.samples,
                                    .sample_rate = kVoiceSampleRate,
                                    .channels = 1};
  }
  // The replaced record was the only way to that earlier file.
  if (replaced && !replaced->owned_by_history && replaced->path != taken.final_path &&
      !delete_file(replaced->path))
    core::log::warn(kAudioSpoolModule)
        .kv("target", "voice_audio")
        .kv("action", "remove_replaced")
        .kv("status", "error")
        .kv("code", "voice_audio_remove_failed");
  // The recording is already registered at this point. If the phase change fails, the caller gets
  // that error, but the record and its file stay until they are removed or the next recording
  // begins.
  TRY(advance_voice_phase(input, token, VoicePhase::recognizing));
  return VoiceAudioSummary{taken.samples, voice_duration_ms(taken.samples)};
}

// The phase is reset only if the spool abort succeeded. With no spool open the reset still runs;
// another token's spool answers voice_session_stale and leaves the phase alone.
Status abort_voice_audio(VoiceAudioState& audio, VoiceInputState& input, VoiceSessionToken token) {
  TRY(abort_voice_spool(audio, token));
  return reset_voice_audio_start(input, token);
}

void sweep_voice_audio_folder(const fs::path& folder) {
  std::error_code ec;
  std::size_t removed = 0;
  // A folder that cannot be opened sets ec at once, so the loop does not start and the sweep ends
  // without an error.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // The suffix has 9 characters, so a file named only .wav.part is left alone. Finished .wav
    // recordings do not match and stay.
    if (name.size() > 9 && name.ends_with(".wav.part") && it->is_regular_file(ec) && delete_file(it->path()))
      ++removed;
  }
  if (removed > 0)
    core::log::info(kAudioSpoolModule)
        .kv("target", "voice_audio")
        .kv("action", "sweep")
        .kv("status", "success")
        .kv("removed", removed);
}

}  // namespace tavolet::voice
