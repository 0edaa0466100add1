/*
 * Keeps tool icons as PNG files named by a 64-bit key, and coordinates the fetching of those not
 * yet there. The key is a SipHash-1-3 of a site's first candidate, or of an executable's path and
 * modification time, so a changed program gets a new file name. In memory there are a count of
 * permits, a map of recent failures and a map of locks per key. Both maps have their own lock and
 * are swept of dead entries when used, so they need no timer.
 */
#include "tools/tool_icon_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "core/durable_write.h"
#include "core/encoding.h"
#include "core/png.h"

namespace tavolet::tools {
namespace {

// The count must be 1 to 63: with 0 the right shift would be by 64 bits, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  // The order of the steps is part of the hash. Any change gives other keys, and files already
  // cached would no longer be found.
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Needs eight readable bytes. Going from the highest down leaves p[0] in the low bits on any
// machine: 01 02 and six zeros give 0x0201.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint64_t siphash13_zero(std::span<const std::uint8_t> bytes) {
  SipState s;  // keys k0 = k1 = 0 leave the initial constants as they are
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le64(bytes.data() + i));
  // The last word has the length in its top byte and the leftover bytes below. For 10 bytes, one
  // word is absorbed before it, and bytes 8 and 9 fill bits 0 to 15; at most seven are left over,
  // so they never reach the length.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i)
    last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
  s.absorb(last);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t web_icon_key(std::string_view first_candidate) {
  std::vector<std::uint8_t> input(first_candidate.begin(), first_candidate.end());
  input.push_back(0xFF);
  return siphash13_zero(input);
}

std::uint64_t executable_icon_key(const std::filesystem::path& executable,
                                  std::optional<std::int64_t> mtime_ticks) {
  const std::string& path = executable.native();
  std::vector<std::uint8_t> input(path.begin(), path.end());
  // 0xFF ends the path and the next byte tells whether a time follows, so no time and a time of 0
  // are hashed differently.
  input.push_back(0xFF);
  input.push_back(mtime_ticks ? 1 : 0);
  if (mtime_ticks) {
    auto v = static_cast<std::uint64_t>(*mtime_ticks);
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return siphash13_zero(input);
}

std::uint64_t executable_icon_key(const std::filesystem::path& executable) {
  struct stat st {};
  std::optional<std::int64_t> ticks;
  // Ticks are units of 100 ns: 1 s and 250 ns give 10,000,002. If stat fails the ticks stay empty
  // and the key rests on the path alone.
  if (::stat(executable.c_str(), &st) == 0)
    ticks = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100;
  return executable_icon_key(executable, ticks);
}

std::filesystem::path icon_cache_file(const std::filesystem::path& cache_dir, std::uint64_t key) {
  char name[32];
  // Padded to 16 digits, so names have equal length: key 0x2a gives 000000000000002a.png.
  std::snprintf(name, sizeof name, "%016llx.png", static_cast<unsigned long long>(key));
  return cache_dir / name;
}

std::optional<std::vector<std::uint8_t>> read_cached_icon(const std::filesystem::path& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxCachedIconBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit tells a file that grew after the size was read.
  std::vector<std::uint8_t> bytes(kMaxCachedIconBytes + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer ends the read with eofbit and failbit set, so only badbit means
  // an error here.
  if (in.bad()) return std::nullopt;
  auto got = static_cast<std::size_t>(in.gcount());
  if (got > kMaxCachedIconBytes || got != size) return std::nullopt;
  bytes.resize(got);
  // Only PNGs are ever written here, and every PNG that decodes within the icon limits is one the fitting
  // accepts (PNG holds no colour type it cannot encode again): decoding is the whole check, without the
  // resampling and encoding whose result would be thrown away. Anything else is treated as absent.
  if (!core::decode_png_native(bytes, core::PngBounds{512, 512, 512 * 512})) return std::nullopt;
  return bytes;
}

core::Status write_icon_cache(const std::filesystem::path& file, std::span<const std::uint8_t> png) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return core::fail("tool_icon_cache_write_failed", ec.message());
  std::string_view content(reinterpret_cast<const char*>(png.data()), png.size());
  if (auto written = core::write_text_export(content, file); !written)
    return core::fail("tool_icon_cache_write_failed", written.error().text());
  return core::ok();
}

std::string icon_data_url(std::span<const std::uint8_t> png) {
  return "data:image/png;base64," + core::base64_encode(png);
}

// Waits until a permit is free or a stop is requested. The wait answers with the condition's
// value, so a permit that is free is still handed out after a stop.
std::optional<IconPermits::Permit> IconPermits::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait(lock, stop, [this] { return available_ > 0; })) return std::nullopt;
  --available_;
  return Permit(this);
}

int IconPermits::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void IconPermits::release() {
  {
    std::lock_guard lock(mutex_);
    ++available_;
  }
  // Notified after the mutex is released, so the woken thread need not wait for it; one permit
  // serves one waiter.
  freed_.notify_one();
}

ToolIconState::ToolIconState(std::filesystem::path cache_dir_, IconDownloader downloader_,
                             std::shared_ptr<platform::ProgramIcons> program_icons_,
                             std::shared_ptr<core::Clock> clock_)
    : cache_dir(std::move(cache_dir_)),
      recent_failures(std::string(kToolIconStopped)),
      fetch_locks(std::string(kToolIconStopped)),
      downloader(std::move(downloader_)),
      program_icons(std::move(program_icons_)),
      clock(clock_ ? std::move(clock_) : core::system_clock_ptr()) {}

namespace {
// The stored time is the end of the failure, not its start: an entry for 100 still counts at 99
// and is dropped at 100.
void drop_expired(std::unordered_map<std::uint64_t, core::MonoTime>& failures, core::MonoTime now) {
  std::erase_if(failures, [now](const auto& entry) { return entry.second <= now; });
}
}  // namespace

core::Result<bool> has_recent_icon_failure(ToolIconState& state, std::uint64_t key, core::MonoTime now) {
  auto failures = TRY(state.recent_failures.lock());
  drop_expired(*failures, now);
  return failures->contains(key);
}

core::Status record_icon_failure(ToolIconState& state, std::uint64_t key, core::MonoTime now) {
  auto failures = TRY(state.recent_failures.lock());
  drop_expired(*failures, now);
  // Expired entries are gone by now, so at the limit the one that would end first makes room.
  if (failures->size() >= kMaxRememberedFailures) {
    auto earliest = std::ranges::min_element(*failures, {}, [](const auto& entry) { return entry.second; });
    failures->erase(earliest);
  }
  (*failures)[key] = now + state.failure_memory;
  return core::ok();
}

// Callers with the same key share one mutex, returned without being locked. The map holds only
// weak references, so a caller must keep the pointer while it uses the lock; otherwise the next
// caller gets a different mutex.
core::Result<std::shared_ptr<core::FifoMutex>> acquire_icon_fetch_lock(ToolIconState& state,
                                                                       std::uint64_t key) {
  auto locks = TRY(state.fetch_locks.lock());
  std::erase_if(*locks, [](const auto& entry) { return entry.second.expired(); });
  // The last owner can let go between the sweep and this lookup, so lock() may still give null,
  // and a new mutex is made.
  if (auto it = locks->find(key); it != locks->end())
    if (auto live = it->second.lock()) return live;
  auto made = std::make_shared<core::FifoMutex>();
  (*locks)[key] = made;
  return made;
}

}  // namespace tavolet::tools
