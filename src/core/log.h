// The one logging facade. A record has a level, a target (the module path "tavolet_lib" or
// "tavolet_lib::<module>", or a named log target such as "capture_shortcut") and a message of key:value
// pairs joined by ";", written in the order the caller gives them:
//
//   core::log::info("capture").kv("target", "capture").kv("action", "cleanup").kv("status", "success");
//
// The record is written when the builder goes out of scope. Outputs: standard output from the start, and
// once configure_log_file() has named the folder, one log file that never exceeds kLogFileLimit bytes and
// keeps the most recent whole lines. Time stamps are UTC. The level filter passes warn and error
// everywhere, and info too for the capture, windowing, settings and pet surface modules (and their
// sub-modules) and for the "capture_shortcut" target.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tavolet::core::log {

enum class Level { debug, info, warn, error };

std::string_view level_name(Level level);

inline constexpr std::string_view kRootModule = "tavolet_lib";
inline constexpr std::string_view kCaptureShortcutTarget = "capture_shortcut";
inline constexpr std::size_t kLogFileLimit = 40000;
inline constexpr std::string_view kLogFileName = "tavolet.log";

class Target {
 public:
  // The root module.
  Target() : path_(kRootModule) {}
  // "" is the root module; "capture" becomes "tavolet_lib::capture"; a full module path is kept.
  Target(std::string_view module);  // NOLINT(google-explicit-constructor): call sites pass plain names
  Target(const char* module) : Target(std::string_view(module)) {}  // NOLINT(google-explicit-constructor)
  // A log target that stands in place of a module path ("capture_shortcut").
  static Target named(std::string_view log_target);

  const std::string& path() const { return path_; }

 private:
  struct Raw {};
  Target(Raw, std::string path) : path_(std::move(path)) {}
  std::string path_;
};

struct Record {
  Level level = Level::info;
  std::string target;
  std::string message;
  bool operator==(const Record&) const = default;
};

// Base level plus per-target levels; a target inherits the level of its nearest listed parent module
// ("tavolet_lib::capture::pool" from "tavolet_lib::capture"; "tavolet_lib::capture_pool" does not).
class LevelFilter {
 public:
  explicit LevelFilter(Level base, std::vector<std::pair<std::string, Level>> levels = {})
      : base_(base), levels_(std::move(levels)) {}
  // warn, and info for the modules and target named at the top of this file.
  static LevelFilter standard();

  bool admits(Level level, std::string_view target) const;

 private:
  Level base_;
  std::vector<std::pair<std::string, Level>> levels_;
};

// Whether a record of this level and target would reach an output (or a LogCapture).
bool enabled(Level level, const Target& target);

// Builds one key:value record; written by the destructor, the one way a record is written. Values of keys
// that name secrets (token, password, secret, api_key, authorization, credential) are replaced by
// "[redacted]". Line breaks in the message are escaped so that a record is always one line. For a level
// chosen at run time, construct it directly: `Line(level, target).kv(...)`.
class Line {
 public:
  Line(Level level, Target target);
  ~Line();
  Line(Line&& other) noexcept;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  Line& operator=(Line&&) = delete;

  Line& kv(std::string_view key, std::string_view value);
  Line& kv(std::string_view key, const char* value) { return kv(key, std::string_view(value)); }
  Line& kv(std::string_view key, const std::string& value) { return kv(key, std::string_view(value)); }
  // The error's page text: "code" or "code:detail".
  Line& kv(std::string_view key, const Error& error) { return kv(key, std::string_view(error.text())); }
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Line& kv(std::string_view key, I value) {
    return active_ ? kv(key, std::string_view(std::to_string(value))) : *this;
  }
  // A template so that pointers and string literals never convert to bool.
  template <class B>
  requires std::same_as<B, bool> Line& kv(std::string_view key, B value) {
    return kv(key, std::string_view(value ? "true" : "false"));
  }
  // Appends text as it stands, for records that are sentences rather than key:value pairs.
  Line& text(std::string_view text);

 private:
  Level level_;
  Target target_;
  std::string message_;
  bool active_;
};

inline Line error(Target target = {}) {
  return Line(Level::error, std::move(target));
}
inline Line warn(Target target = {}) {
  return Line(Level::warn, std::move(target));
}
inline Line info(Target target = {}) {
  return Line(Level::info, std::move(target));
}
inline Line debug(Target target = {}) {
  return Line(Level::debug, std::move(target));
}

// Adds the log file `kLogFileName` in the folder (created if missing), keeping the most recent part of
// what an earlier run left there. Replaces a file configured before.
Status configure_log_file(const std::filesystem::path& folder);
// Back to standard output only.
void close_log_file();

// The line as the outputs write it, without its line break: "[2024-05-01][08:30:00][target][level] message"
// with the time in UTC.
std::string format_log_line(const Record& record, std::chrono::system_clock::time_point time);

// For tests: while alive, receives every record written anywhere in the process, whatever its level, and
// makes enabled() answer true so that guarded records are built.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const;
  bool contains(Level level, std::string_view target, std::string_view message) const;
  void clear();

  void add(Record record);  // called by the facade

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace tavolet::core::log
