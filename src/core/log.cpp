/*
 * Turns finished Line builders into one-line records and hands them to standard output, an
 * optional size-bounded file and live captures. A Line asks enabled() once at construction,
 * gathers its message while active, and its destructor passes it to write_record(), which escapes
 * line breaks, feeds the captures, applies the filter and then calls the sinks. They share one
 * process-wide Logger whose mutex guards the sinks and the capture list, while the filter is read
 * without it. The file sink mirrors the file's content in memory and is opened before the Logger
 * gets it.
 */
#include "core/log.h"
#include "core/log_level.h"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include "core/file_ops.h"

namespace tavolet::core::log {
namespace {

constexpr std::string_view kModuleSeparator = "::";
constexpr std::string_view kPattern = "[%Y-%m-%d][%H:%M:%S][%n][%l] %v";

std::unique_ptr<spdlog::formatter> make_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(std::string(kPattern), spdlog::pattern_time_type::utc,
                                                     std::string("\n"));
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

// Matches the end of the key, ignoring case: "access_token" and "API_KEY" are secret,
// "token_count" is not.
bool is_secret_key(std::string_view key) {
  static constexpr std::array<std::string_view, 6> kSecretWords = {"token",   "password",   "secret",
                                                                   "api_key", "credential", "authorization"};
  std::string lower(key);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char may hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view word) { return std::string_view(lower).ends_with(word); });
}

// A record is one line: outside text (error details, file names) must not be able to start a new one.
std::string one_line(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (const char c : message) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

// The cut of a line that alone exceeds the file: at most `limit` bytes, not splitting a UTF-8 sequence.
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[cut] is the first byte dropped; while it is a continuation byte the cut moves back to its
  // lead byte. For 61 C3 A9 and limit 2, text[2] is A9, so the cut becomes 1 and the whole
  // two-byte character goes.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// The log file: appended line by line; when the next line would take it past its limit, the oldest whole
// lines are dropped and the rest is rewritten through a temporary file, so a crash never leaves it
// half-written.
class BoundedFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // The base class has a null mutex, so calls into a published sink are serialised by
  // Logger::mutex alone.
  BoundedFileSink(std::filesystem::path path, std::size_t limit) : path_(std::move(path)), limit_(limit) {}
  ~BoundedFileSink() override {
    if (out_ != nullptr) std::fclose(out_);
  }
  BoundedFileSink(const BoundedFileSink&) = delete;
  BoundedFileSink& operator=(const BoundedFileSink&) = delete;

  // Must run before the first record: append() on an unopened sink would replace the file from an
  // empty content_ and lose the lines of the earlier run.
  Status open() {
    // What the program logs is for the user alone.
    if (auto ec = make_private_folder(path_.parent_path())) return fail("log_file_open_failed", ec.message());
    content_ = read_tail();
    // Ends a last line left unfinished, so that the next record does not run on from it.
    if (!content_.empty() && content_.back() != '\n') content_ += '\n';
    if (!rewrite()) return fail("log_file_open_failed", path_.string());
    return ok();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line(formatted.data(), formatted.size());
    append(std::move(line));
  }
  void flush_() override {
    if (out_ != nullptr) std::fflush(out_);
  }

 private:
  std::string read_tail() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    // tellg() gives -1 on failure, which counts here as an empty file.
    const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
    // With a limit of 40000, a file of 50000 bytes is read from offset 10000.
    const std::size_t start = size > limit_ ? size - limit_ : 0;
    in.seekg(static_cast<std::streamoff>(start));
    std::string text(size - start, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    if (start > 0) {
      // The first line was cut by the seek; a partial line is not worth keeping.
      const auto newline = text.find('\n');
      text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
    }
    return text;
  }

  void append(std::string line) {
    if (line.size() > limit_) {
      // One byte is held back for the line break, which the cut removes along with the end of the
      // text.
      line.resize(utf8_cut(line, limit_ - 1));
      line += '\n';
    }
    // A null out_ means the last rewrite failed; such a line takes the path below even if it fits,
    // which tries the file again.
    if (content_.size() + line.size() <= limit_ && out_ != nullptr) {
      content_ += line;
      if (std::fwrite(line.data(), 1, line.size(), out_) == line.size()) std::fflush(out_);
      return;
    }
    // Drop the fewest oldest lines that make room.
    std::size_t drop = 0;
    // Ends because the line alone fits by now, so dropping everything is enough at worst. With
    // limit 40000, content 39950 and a line of 120, dropping oldest lines of 50 and 60 bytes gives
    // 40020, then 39960.
    while (content_.size() - drop + line.size() > limit_) {
      const auto newline = content_.find('\n', drop);
      drop = newline == std::string::npos ? content_.size() : newline + 1;
    }
    content_.erase(0, drop);
    content_ += line;
    rewrite();
  }

  // Replaces the file by content_ and reopens it for appending. Failures leave logging to stdout alone.
  bool rewrite() {
    // The old stream must go first: after the rename it would still write to the replaced file.
    if (out_ != nullptr) {
      std::fclose(out_);
      out_ = nullptr;
    }
    const std::filesystem::path temporary = path_.string() + ".tmp";
    // The temporary file sits beside the target, so the rename stays within one folder and carries
    // the 0600 mode over. O_TRUNC clears what an interrupted run may have left.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
      ::close(fd);
      return false;
    }
    const bool written = std::fwrite(content_.data(), 1, content_.size(), file) == content_.size();
    // fclose() comes first in the test so that the file is closed even after a short write; it can
    // also report a write error that buffering had hidden.
    if (std::fclose(file) != 0 || !written) return false;
    std::error_code ec;
    std::filesystem::rename(temporary, path_, ec);
    if (ec) return false;
    out_ = std::fopen(path_.c_str(), "ab");
    return out_ != nullptr;
  }

  std::filesystem::path path_;
  std::size_t limit_;
  std::string content_;  // what the file holds, so that trimming never has to read it back
  std::FILE* out_ = nullptr;
};

struct Logger {
  // Guards file, captures and the use of both sinks, but not filter.
  std::mutex mutex;
  LevelFilter filter = LevelFilter::standard();
  std::shared_ptr<spdlog::sinks::sink> standard_output;
  std::shared_ptr<BoundedFileSink> file;
  // Not owned: each LogCapture enters itself when built and removes itself when destroyed.
  std::vector<LogCapture*> captures;
  // Follows the size of captures, so that enabled() can ask without taking the mutex.
  std::atomic<int> capture_count{0};

  Logger() : standard_output(std::make_shared<spdlog::sinks::stdout_sink_st>()) {
    standard_output->set_formatter(make_formatter());
  }
};

// Never destroyed, so that records written while the process exits still find it.
Logger& logger() {
  static Logger* const instance = new Logger();
  return *instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
  }
  return "error";
}

// The root name counts as a prefix only when "::" follows: "tavolet_lib_x" becomes
// "tavolet_lib::tavolet_lib_x".
Target::Target(std::string_view module) {
  if (module.empty() || module == kRootModule) {
    path_ = kRootModule;
  } else if (module.starts_with(kRootModule) &&
             module.substr(kRootModule.size()).starts_with(kModuleSeparator)) {
    path_ = module;
  } else {
    path_ = std::string(kRootModule) + std::string(kModuleSeparator) + std::string(module);
  }
}

Target Target::named(std::string_view log_target) {
  return Target(Raw{}, std::string(log_target));
}

LevelFilter LevelFilter::standard() {
  return LevelFilter(Level::warn, {{"tavolet_lib::capture", Level::info},
                                   {"tavolet_lib::windowing", Level::info},
                                   {"tavolet_lib::settings", Level::info},
                                   {"tavolet_lib::pet_surface", Level::info},
                                   {std::string(kCaptureShortcutTarget), Level::info}});
}

// Tries the whole target, then cuts one "::" part at a time from the right; the first listed name
// decides, even when it is stricter than the base. Debug for "tavolet_lib::settings::store" stops
// at "tavolet_lib::settings" and fails against info. The comparison relies on Level being declared
// from least to most severe.
bool LevelFilter::admits(Level level, std::string_view target) const {
  std::string_view scope = target;
  while (true) {
    for (const auto& [name, threshold] : levels_)
      if (name == scope) return level >= threshold;
    const auto separator = scope.rfind(kModuleSeparator);
    if (separator == std::string_view::npos) break;
    scope = scope.substr(0, separator);
  }
  return level >= base_;
}

bool enabled(Level level, const Target& target) {
  Logger& l = logger();
  if (l.capture_count.load(std::memory_order_acquire) > 0) return true;
  return l.filter.admits(level, target.path());
}

void set_level_filter(LevelFilter filter) {
  logger().filter = std::move(filter);
}

namespace {

void write_record(Level level, const Target& target, std::string_view message) {
  Logger& l = logger();
  if (l.capture_count.load(std::memory_order_acquire) == 0 && !l.filter.admits(level, target.path())) return;
  const std::string line = one_line(message);
  // Not recursive: nothing that runs under this lock may write a record itself.
  std::lock_guard lock(l.mutex);
  for (LogCapture* capture : l.captures) capture->add(Record{level, target.path(), line});
  // Asked again because a live capture lets through records that the outputs must not show.
  if (!l.filter.admits(level, target.path())) return;
  // Holds views of the target and line, which outlive both sink calls. It takes its time stamp
  // here, under the lock, so lines are written in the order they were stamped.
  const spdlog::details::log_msg msg(spdlog::source_loc{}, target.path(), to_spdlog(level), line);
  try {
    l.standard_output->log(msg);
    if (l.file) l.file->log(msg);
  } catch (const std::exception&) {
    // Logging never fails its caller.
  }
}

}  // namespace

Line::Line(Level level, Target target)
    : level_(level), target_(std::move(target)), active_(enabled(level, target_)) {}

// Clears active_ in the source, so that only the new object's destructor writes the record.
Line::Line(Line&& other) noexcept
    : level_(other.level_),
      target_(std::move(other.target_)),
      message_(std::move(other.message_)),
      active_(std::exchange(other.active_, false)) {}

Line::~Line() {
  if (active_) write_record(level_, target_, message_);
}

Line& Line::kv(std::string_view key, std::string_view value) {
  if (!active_) return *this;
  if (!message_.empty()) message_ += ';';
  message_ += key;
  message_ += ':';
  // Only the key is checked, so kv("a", "1").kv("api_token", "x") gives
  // "a:1;api_token:[redacted]". text() has no key and redacts nothing.
  message_ += is_secret_key(key) ? std::string_view("[redacted]") : value;
  return *this;
}

Line& Line::text(std::string_view text) {
  if (active_) message_ += text;
  return *this;
}

Status configure_log_file(const std::filesystem::path& folder) {
  auto sink = std::make_shared<BoundedFileSink>(folder / kLogFileName, kLogFileLimit);
  sink->set_formatter(make_formatter());
  TRY(sink->open());
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  // Releases any previous sink under the lock, so its file is closed while no record is being
  // written to it.
  l.file = std::move(sink);
  return ok();
}

void close_log_file() {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  l.file.reset();
}

std::string format_log_line(const Record& record, std::chrono::system_clock::time_point time) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, record.target, to_spdlog(record.level), record.message);
  // Replaces the current time that the constructor stamped.
  msg.time = time;
  spdlog::memory_buf_t formatted;
  make_formatter()->format(msg, formatted);
  std::string line(formatted.data(), formatted.size());
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

LogCapture::LogCapture() {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  l.captures.push_back(this);
  l.capture_count.fetch_add(1, std::memory_order_release);
}

// Takes the Logger's mutex, so write_record() cannot be using this capture while it is removed.
LogCapture::~LogCapture() {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  std::erase(l.captures, this);
  l.capture_count.fetch_sub(1, std::memory_order_release);
}

std::vector<Record> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool LogCapture::contains(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
    return r.level == level && r.target == target && r.message == message;
  });
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// Runs with the Logger's mutex held, so the lock order is Logger first, then mutex_; the other
// methods must not take them the other way round.
void LogCapture::add(Record record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

}  // namespace tavolet::core::log
