// pet-converter: the converter worker of the component "core". It reads one request line from standard
// input, answers with one JSON line per step on standard output, and drives only the programs of its
// sibling components (never anything found on PATH). "cancel\n" on standard input ends the running program,
// deletes its temporary output and ends the worker.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Format {
  const char* id;
  const char* name;
  const char* component;
};

// What each kind of source can become, and which component does it.
struct Family {
  std::vector<std::string> sources;
  std::vector<Format> targets;
};

const std::vector<Family>& families() {
  static const std::vector<Family> kFamilies = {
      {{"wav", "mp3", "flac", "ogg", "m4a", "aac", "opus", "wma"},
       {{"mp3", "MP3", "ffmpeg"}, {"wav", "WAV", "ffmpeg"}, {"flac", "FLAC", "ffmpeg"}, {"ogg", "OGG", "ffmpeg"},
        {"m4a", "M4A", "ffmpeg"}}},
      {{"mp4", "mkv", "webm", "avi", "mov", "flv", "wmv"},
       {{"mp4", "MP4", "ffmpeg"}, {"mkv", "MKV", "ffmpeg"}, {"webm", "WEBM", "ffmpeg"}, {"gif", "GIF", "ffmpeg"},
        {"mp3", "MP3", "ffmpeg"}}},
      {{"md", "markdown", "html", "htm", "docx", "odt", "rst", "epub", "txt"},
       {{"docx", "DOCX", "pandoc"}, {"html", "HTML", "pandoc"}, {"md", "Markdown", "pandoc"},
        {"odt", "ODT", "pandoc"}, {"epub", "EPUB", "pandoc"}}},
      {{"pdf", "ps", "eps"}, {{"png", "PNG", "ghostscript"}, {"jpg", "JPG", "ghostscript"}, {"pdf", "PDF", "ghostscript"}}},
      {{"zip", "7z", "tar", "gz", "bz2", "xz", "rar"},
       {{"7z", "7Z", "7zip"}, {"zip", "ZIP", "7zip"}, {"tar", "TAR", "7zip"}}},
  };
  return kFamilies;
}

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

fs::path components_folder() {
  std::error_code ec;
  // .../components/conversion/core/bin/pet-converter
  return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path().parent_path();
}

fs::path program_of(const std::string& component) {
  const auto folder = components_folder() / component / "bin";
  if (component == "ffmpeg") return folder / "ffmpeg";
  if (component == "pandoc") return folder / "pandoc";
  if (component == "ghostscript") return folder / "gs";
  return folder / "7zz";
}

bool installed(const std::string& component) { return ::access(program_of(component).c_str(), X_OK) == 0; }

void say(const json& line) {
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(1);  // nobody reads us any more
    done += static_cast<std::size_t>(n);
  }
}

const Family* family_of(const fs::path& source) {
  const std::string ext = lower_extension(source);
  for (const auto& family : families())
    for (const auto& s : family.sources)
      if (s == ext) return &family;
  return nullptr;
}

const Format* target_of(const Family& family, const std::string& target) {
  for (const auto& format : family.targets)
    if (target == format.id) return &format;
  return nullptr;
}

std::string pending_input;

// True when "cancel\n" arrived (or the host closed our input), read without blocking.
bool cancel_requested() {
  pollfd p{0, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0) {
    char buffer[256];
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) return true;
    pending_input.append(buffer, static_cast<std::size_t>(n));
    if (pending_input.find("cancel\n") != std::string::npos) return true;
  }
  return false;
}

// Runs the program with the component's libraries; answers its exit status, or nothing when cancelled.
std::optional<int> run_program(const std::string& component, std::vector<std::string> args, int output_fd = -1) {
  const fs::path program = program_of(component);
  const fs::path root = components_folder() / component;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("LD_LIBRARY_PATH=") || entry.starts_with("GS_LIB=") || entry.starts_with("LD_PRELOAD="))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("LD_LIBRARY_PATH=" + (root / "lib").string());
  if (component == "ghostscript")
    env.push_back("GS_LIB=" + (root / "share/Resource/Init").string() + ":" + (root / "share/lib").string() + ":" +
                  (root / "share/Resource/Font").string() + ":" + (root / "share/fonts").string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  std::vector<char*> argv{program_text.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // A worker ended by force takes its program with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (output_fd >= 0) {
      if (output_fd != 3) {
        ::dup2(output_fd, 3);
        ::close(output_fd);
      } else {
        ::fcntl(3, F_SETFD, 0);
      }
    }
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    pollfd p{0, POLLIN, 0};
    ::poll(&p, 1, 50);
    if (cancel_requested()) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
  }
}

// The output of a program is an unnamed file in the source's folder: a worker ended by force leaves nothing
// behind. The finished file takes the first free name without replacing anything.
std::optional<fs::path> link_free_name(int fd, const fs::path& source, const std::string& target) {
  const std::string base = source.stem().string();
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int number = 1; number <= 10000; ++number) {
    const std::string name =
        number == 1 ? base + "." + target : base + " (" + std::to_string(number) + ")." + target;
    const fs::path candidate = source.parent_path() / name;
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) return candidate;
    if (errno != EEXIST) break;
  }
  return std::nullopt;
}

// The first free name beside the source, claimed by moving the finished temporary there.
std::optional<fs::path> claim_free_name(const fs::path& temporary, const fs::path& source, const std::string& target,
                                        const std::string& suffix = {}) {
  const std::string base = source.stem().string() + suffix;
  for (int number = 1; number <= 10000; ++number) {
    const std::string name =
        number == 1 ? base + "." + target : base + " (" + std::to_string(number) + ")." + target;
    const fs::path candidate = source.parent_path() / name;
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
      return candidate;
    if (errno != EEXIST) break;
  }
  return std::nullopt;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

struct Outcome {
  bool cancelled = false;
  std::vector<std::string> outputs;
  std::string error;
};

Outcome convert_one(const fs::path& source, const std::string& target) {
  Outcome outcome;
  const Family* family = family_of(source);
  const Format* format = family ? target_of(*family, target) : nullptr;
  if (!format || !installed(format->component)) {
    outcome.error = "conversion_engine_failed";
    return outcome;
  }
  const std::string component = format->component;
  const fs::path folder = source.parent_path();
  const std::string tag = ".pet-converter-" + std::to_string(::getpid()) + "-" + source.filename().string();
  const fs::path temporary = folder / (tag + ".partial." + target);
  const fs::path work = folder / (tag + ".work");
  std::optional<int> status;
  if (component != "7zip") {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) {
      outcome.error = "conversion_output_unwritable";
      return outcome;
    }
    const std::string output = "/proc/self/fd/3";
    if (component == "ffmpeg") {
      status = run_program(component,
                           {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", source.string(), "-f",
                            target == "m4a" ? "ipod" : target == "mkv" ? "matroska" : target, output},
                           fd);
    } else if (component == "pandoc") {
      status = run_program(component,
                           {source.string(), "--data-dir", (components_folder() / "pandoc/share/data").string(),
                            "-t", target == "md" ? "markdown" : target, "-o", output},
                           fd);
    } else {
      const std::string device = target == "png" ? "png16m" : target == "jpg" ? "jpeg" : "pdfwrite";
      status = run_program(component,
                           {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dFirstPage=1", "-dLastPage=1", "-r150",
                            "-sDEVICE=" + device, "-sOutputFile=" + output, source.string()},
                           fd);
    }
    struct stat st {};
    if (!status) {
      ::close(fd);
      outcome.cancelled = true;
      return outcome;
    }
    if (*status != 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
      ::close(fd);
      outcome.error = "conversion_engine_failed";
      return outcome;
    }
    auto named = link_free_name(fd, source, target);
    ::close(fd);
    if (!named) {
      outcome.error = "conversion_output_unwritable";
      return outcome;
    }
    outcome.outputs.push_back(named->string());
    return outcome;
  } else {
    // Archives: unpack into a hidden folder, then pack that folder's contents in the target format.
    std::error_code ec;
    fs::create_directory(work, ec);
    status = run_program(component, {"x", "-y", "-bd", "-o" + work.string(), source.string()});
    if (status && *status == 0) {
      status = run_program(component, {"a", "-bd", "-t" + target, temporary.string(), (work / "*").string()});
    }
    remove_quietly(work);
  }
  if (!status) {
    remove_quietly(temporary);
    outcome.cancelled = true;
    return outcome;
  }
  std::error_code ec;
  if (*status != 0 || !fs::is_regular_file(temporary, ec)) {
    remove_quietly(temporary);
    outcome.error = "conversion_engine_failed";
    return outcome;
  }
  auto output = claim_free_name(temporary, source, target);
  if (!output) {
    remove_quietly(temporary);
    outcome.error = "conversion_output_unwritable";
    return outcome;
  }
  outcome.outputs.push_back(output->string());
  return outcome;
}

json inspect(const std::vector<std::string>& files) {
  json formats = json::array();
  const Family* shared = nullptr;
  for (const auto& file : files) {
    const Family* family = family_of(file);
    if (!family || (shared && family != shared)) return formats;
    shared = family;
  }
  if (!shared) return formats;
  for (const auto& format : shared->targets)
    if (installed(format.component)) formats.push_back(json{{"id", format.id}, {"name", format.name}});
  return formats;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    if (c == '\n') break;
    line += c;
  }
  json request = json::parse(line, nullptr, false);
  if (!request.is_object() || !request.contains("command") || !request.contains("files")) {
    say(json{{"kind", "error"}, {"code", "conversion_request_invalid"}});
    return 1;
  }
  std::vector<std::string> files;
  for (const auto& file : request["files"])
    if (file.is_string()) files.push_back(file.get<std::string>());
  if (request["command"] == "inspect") {
    say(json{{"kind", "formats"}, {"formats", inspect(files)}});
    return 0;
  }
  const std::string target = request.value("target", "");
  json entries = json::array();
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (cancel_requested()) return 0;
    Outcome outcome = convert_one(files[k], target);
    if (outcome.cancelled) return 0;
    json entry{{"source", files[k]}, {"progress", 1}, {"outputs", outcome.outputs}};
    entry["state"] = outcome.error.empty() ? "done" : "failed";
    entry["errorCode"] = outcome.error.empty() ? json(nullptr) : json(outcome.error);
    entries.push_back(std::move(entry));
    say(json{{"kind", "progress"}, {"progress", static_cast<double>(k + 1) / static_cast<double>(files.size())},
             {"files", entries}});
  }
  say(json{{"kind", "complete"}, {"progress", 1}, {"files", entries}});
  return 0;
}
