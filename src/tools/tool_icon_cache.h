// The icon command's state: where fitted icons are kept on disk, which icons failed lately, who is fetching
// which icon, and how many fetches may run at once.
//
// Icons are keyed by a SipHash-1-3 of their source with both keys zero, so a key is the same in every run
// and names the same cache file: a site's icon by its first candidate address, a program's by its path and
// the executable's modification time (a replaced program gets a new key and a fresh icon).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/fifo_mutex.h"
#include "core/guarded.h"
#include "tools/tool_icons.h"

namespace tavolet::platform {
class ProgramIcons;
}

namespace tavolet::tools {

inline constexpr std::string_view kToolIconStopped = "tool_icon_stopped";
inline constexpr std::string_view kToolIconsModule = "tool_icons";
inline constexpr std::size_t kMaxCachedIconBytes = 49'152;
inline constexpr std::size_t kMaxRememberedFailures = 128;

// SipHash-1-3 with both keys zero (what Python's hash() of bytes gives under PYTHONHASHSEED=0).
std::uint64_t siphash13_zero(std::span<const std::uint8_t> bytes);

// A site's icon: the candidate's serialised bytes followed by 0xFF.
std::uint64_t web_icon_key(std::string_view first_candidate);
// A program's icon: the path's bytes, 0xFF, then 1 and the modification time in 100-ns ticks since the
// Unix epoch (little-endian signed 64 bits) when the file's metadata can be read, else 0. Reads the disk.
std::uint64_t executable_icon_key(const std::filesystem::path& executable);
// The same from a time the caller read (none: unreadable).
std::uint64_t executable_icon_key(const std::filesystem::path& executable,
                                  std::optional<std::int64_t> mtime_ticks);

// cache_dir / 16 lowercase hex digits + ".png".
std::filesystem::path icon_cache_file(const std::filesystem::path& cache_dir, std::uint64_t key);

// The stored bytes when the file is at most 49152 bytes, reads whole and is a PNG that decodes within the
// icon limits (what the fitting accepts of a PNG); else nothing.
std::optional<std::vector<std::uint8_t>> read_cached_icon(const std::filesystem::path& file);
// Creates the folder with its parents and replaces the file whole.
core::Status write_icon_cache(const std::filesystem::path& file, std::span<const std::uint8_t> png);

// "data:image/png;base64," + padded standard Base64.
std::string icon_data_url(std::span<const std::uint8_t> png);

// A counting semaphore whose waits give up when stop is requested.
class IconPermits {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (owner_) owner_->release();
    }

   private:
    friend class IconPermits;
    explicit Permit(IconPermits* owner) : owner_(owner) {}
    IconPermits* owner_;
  };

  explicit IconPermits(int permits) : available_(permits) {}
  // Nothing when stop is requested first.
  std::optional<Permit> acquire(std::stop_token stop);
  int available() const;

 private:
  void release();
  mutable std::mutex mutex_;
  std::condition_variable_any freed_;
  int available_;
};

struct ToolIconState {
  ToolIconState(std::filesystem::path cache_dir, IconDownloader downloader,
                std::shared_ptr<platform::ProgramIcons> program_icons, std::shared_ptr<core::Clock> clock);

  std::filesystem::path cache_dir;
  IconPermits web_fetch_permits{2};
  IconPermits shell_icon_permits{1};
  core::Guarded<std::unordered_map<std::uint64_t, core::MonoTime>> recent_failures;
  core::Guarded<std::unordered_map<std::uint64_t, std::weak_ptr<core::FifoMutex>>> fetch_locks;

  IconDownloader downloader;
  std::shared_ptr<platform::ProgramIcons> program_icons;
  std::shared_ptr<core::Clock> clock;
  std::chrono::milliseconds failure_memory{30'000};
  std::chrono::milliseconds web_fetch_timeout{15'000};
};

// Whether the key failed within the failure memory; expired entries are dropped. "tool_icon_stopped" when
// the map's lock is broken.
core::Result<bool> has_recent_icon_failure(ToolIconState& state, std::uint64_t key, core::MonoTime now);
// Remembers the key until now + the failure memory, first dropping expired entries and, at 128 live ones,
// the one that expires first.
core::Status record_icon_failure(ToolIconState& state, std::uint64_t key, core::MonoTime now);
// The key's shared lock, made when no request holds one.
core::Result<std::shared_ptr<core::FifoMutex>> acquire_icon_fetch_lock(ToolIconState& state,
                                                                       std::uint64_t key);

}  // namespace tavolet::tools
