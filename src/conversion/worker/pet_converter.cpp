// pet-converter: the converter worker of the component "core". It reads one request line from standard
// input, answers with one JSON line per step on standard output, and drives only the programs of its
// sibling components (never anything found on PATH). "cancel\n" on standard input ends the running program
// and the worker. It runs in the host's sandbox: it reads the sources and the components, and writes only
// into its current folder (the run's work folder), where it leaves each output for the host to name beside
// its source.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversion/format_key.h"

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
  // A source may belong to several families: each target is made by the first family, in this order, whose
  // component is installed. Office documents and e-books come first, so LibreOffice and calibre convert
  // them where they are installed; pandoc stays for what only it writes (HTML, Markdown) and for documents
  // when they are not.
  static const std::vector<Family> kFamilies = {
      {{"docx", "odt", "doc", "rtf"},
       {{"pdf", "PDF", "libreoffice"}, {"docx", "DOCX", "libreoffice"}, {"odt", "ODT", "libreoffice"},
        {"doc", "DOC", "libreoffice"}, {"rtf", "RTF", "libreoffice"}}},
      {{"xlsx", "ods", "xls"},
       {{"pdf", "PDF", "libreoffice"}, {"xlsx", "XLSX", "libreoffice"}, {"ods", "ODS", "libreoffice"},
        {"xls", "XLS", "libreoffice"}}},
      {{"pptx", "odp", "ppt"},
       {{"pdf", "PDF", "libreoffice"}, {"pptx", "PPTX", "libreoffice"}, {"odp", "ODP", "libreoffice"},
        {"ppt", "PPT", "libreoffice"}}},
      {{"epub", "kepub.epub", "mobi", "azw3", "fb2"},
       {{"pdf", "PDF", "calibre"}, {"docx", "DOCX", "calibre"}, {"txt", "TXT", "calibre"},
        {"epub", "EPUB", "calibre"}}},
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
      // A PDF's text as an e-book or a document: calibre reads it through pdftohtml.
      {{"pdf"}, {{"epub", "EPUB", "calibre"}, {"docx", "DOCX", "calibre"}, {"txt", "TXT", "calibre"}}},
      // No "rar": the shipped 7-Zip has no RAR codec, so every choice for one would fail.
      {{"zip", "7z", "tar", "gz", "bz2", "xz", "tar.gz", "tgz", "tar.bz2", "tar.xz"},
       {{"7z", "7Z", "7zip"}, {"zip", "ZIP", "7zip"}, {"tar", "TAR", "7zip"}}},
  };
  return kFamilies;
}

// The kind of a source as the host keys it: "pack.tar.gz" is a "tar.gz", not a "gz".
std::string kind_of(const fs::path& path) { return tavolet::conversion::extension_key_of_name(path.filename().string()); }

// A tarball compressed as a whole: unpacking it once gives the tar, a second time its files.
bool is_compressed_tar(const std::string& kind) {
  return kind == "tar.gz" || kind == "tgz" || kind == "tar.bz2" || kind == "tar.xz";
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
  if (component == "libreoffice") return components_folder() / component / "program/soffice.bin";
  if (component == "calibre") return folder / "python3.11";  // running bin/ebook-convert
  if (component == "jre") return folder / "java";
  return folder / "7zz";
}

bool installed(const std::string& component) {
  if (component == "calibre" && ::access((components_folder() / "calibre/bin/ebook-convert").c_str(), R_OK) != 0)
    return false;
  return ::access(program_of(component).c_str(), X_OK) == 0;
}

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

// What the source can become with the installed components, each target once, made by the first family
// that offers it.
std::vector<const Format*> targets_of(const fs::path& source) {
  const std::string kind = kind_of(source);
  std::vector<const Format*> found;
  for (const auto& family : families()) {
    if (std::find(family.sources.begin(), family.sources.end(), kind) == family.sources.end()) continue;
    for (const auto& format : family.targets) {
      const bool known = std::any_of(found.begin(), found.end(),
                                     [&](const Format* f) { return std::string_view(f->id) == format.id; });
      if (!known && installed(format.component)) found.push_back(&format);
    }
  }
  return found;
}

const Format* target_of(const fs::path& source, const std::string& target) {
  for (const Format* format : targets_of(source))
    if (target == format->id) return format;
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

// Each line a program writes (standard output and error together), for the progress it tells.
using LineHandler = std::function<void(std::string_view)>;

// Variables set below for the program, and those that would point it at files other than its component's
// (libraries, Python modules, Qt plugins, Java and LibreOffice settings from the person's environment).
bool replaced_variable(std::string_view entry, const std::string& component) {
  for (std::string_view prefix : {"LD_LIBRARY_PATH=", "GS_LIB=", "LD_PRELOAD=", "PYTHON", "CALIBRE_", "QT", "JAVA",
                                  "_JAVA_", "SAL_", "URE_", "UNO_"})
    if (entry.starts_with(prefix)) return true;
  if (component == "libreoffice" || component == "calibre") {
    if (entry.starts_with("HOME=")) return true;
  }
  return component == "calibre" && entry.starts_with("PATH=");
}

// Runs the program with the component's libraries; answers its exit status, or nothing when cancelled.
std::optional<int> run_program(const std::string& component, std::vector<std::string> args,
                               const LineHandler& on_line = {}) {
  const fs::path program = program_of(component);
  const fs::path root = components_folder() / component;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!replaced_variable(entry, component)) env.emplace_back(entry);
  }
  env.push_back("LD_LIBRARY_PATH=" + (root / "lib").string());
  if (component == "libreoffice" || component == "calibre") {
    // Their settings and caches live in the run's work folder, never in the person's home.
    std::error_code ec;
    const fs::path work = fs::current_path(ec);
    env.push_back("HOME=" + work.string());
    if (component == "calibre") {
      env.push_back("PATH=" + (root / "bin").string());  // its pdftohtml, not the system's
      env.push_back("PYTHONHOME=" + (root / "python").string());
      env.push_back("PYTHONNOUSERSITE=1");
      env.push_back("PYTHONDONTWRITEBYTECODE=1");
      env.push_back("CALIBRE_PYTHON_PATH=" + (root / "lib/calibre").string());
      env.push_back("CALIBRE_RESOURCES_PATH=" + (root / "share/calibre").string());
      env.push_back("CALIBRE_EXTENSIONS_PATH=" + (root / "lib/calibre/calibre/plugins").string());
      env.push_back("CALIBRE_CONFIG_DIRECTORY=" + (work / "calibre-config").string());
      env.push_back("CALIBRE_CACHE_DIRECTORY=" + (work / "calibre-cache").string());
      // No display in the sandbox; the web engine's own sandbox cannot nest inside ours.
      env.push_back("QT_QPA_PLATFORM=offscreen");
      env.push_back("QT_PLUGIN_PATH=" + (root / "qt/plugins").string());
      env.push_back("QTWEBENGINEPROCESS_PATH=" + (root / "bin/QtWebEngineProcess").string());
      env.push_back("QTWEBENGINE_RESOURCES_PATH=" + (root / "qt/resources").string());
      env.push_back("QTWEBENGINE_LOCALES_PATH=" + (root / "qt/translations/qtwebengine_locales").string());
      env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    }
  }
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
  int lines[2] = {-1, -1};
  // Not blocking: a process the program left behind holding the pipe never keeps the worker waiting.
  if (on_line && ::pipe2(lines, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (on_line) ::close(lines[0]), ::close(lines[1]);
    return -1;
  }
  if (pid == 0) {
    // A worker ended by force takes its program with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(on_line ? lines[1] : null, 1);
    ::dup2(on_line ? lines[1] : null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (on_line) ::close(lines[1]);
  std::string partial;
  // True while the pipe may still give lines (data now, or none yet).
  const auto read_lines = [&](bool draining) {
    char buffer[4096];
    const ssize_t n = ::read(lines[0], buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return !draining;
    if (n <= 0) return false;
    partial.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = partial.find_first_of("\r\n")) != std::string::npos;) {
      on_line(std::string_view(partial).substr(0, end));
      partial.erase(0, end + 1);
    }
    // A program that never ends a line is not let to grow the buffer.
    if (partial.size() > 65536) partial.clear();
    return true;
  };
  bool reading = on_line != nullptr;
  const auto finish = [&](std::optional<int> result) {
    if (on_line) ::close(lines[0]);
    return result;
  };
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      while (reading && read_lines(true)) {
      }
      return finish(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    }
    pollfd p[2] = {{0, POLLIN, 0}, {reading ? lines[0] : -1, POLLIN, 0}};
    ::poll(p, 2, 50);
    if (reading && (p[1].revents & (POLLIN | POLLHUP))) reading = read_lines(false);
    if (cancel_requested()) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return finish(std::nullopt);
    }
  }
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

bool write_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool good = true;
  for (std::size_t done = 0; good && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    good = n > 0;
    if (good) done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && good;
}

std::string head_of(const fs::path& path, std::size_t size) {
  std::string text(size, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, text.data(), size);
  ::close(fd);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

// ffmpeg's options that read `source` with the one demuxer of its kind and through the file protocol only.
// Left to guess the container from the content, ffmpeg takes an ID3 tag followed by a playlist, named .mp3,
// for the HLS it is, and reads into the output the other files the playlist names by a file address. An M4A
// that holds a raw ADTS stream is read as the AAC it is. A kind without a demuxer here is refused by
// ffmpeg itself as an unknown format.
std::vector<std::string> ffmpeg_source_options(const fs::path& source) {
  static const std::vector<std::pair<std::string, std::string>> kDemuxers = {
      {"wav", "wav"}, {"mp3", "mp3"}, {"flac", "flac"}, {"ogg", "ogg"},      {"opus", "ogg"},
      {"m4a", "mov"}, {"aac", "aac"}, {"wma", "asf"},   {"mp4", "mov"},      {"mov", "mov"},
      {"avi", "avi"}, {"flv", "flv"}, {"wmv", "asf"},   {"mkv", "matroska"}, {"webm", "matroska"}};
  const std::string kind = kind_of(source);
  std::string demuxer = kind;
  for (const auto& [of, name] : kDemuxers)
    if (of == kind) demuxer = name;
  if (kind == "m4a") {
    const std::string lead = head_of(source, 2);
    if (lead.size() == 2 && static_cast<unsigned char>(lead[0]) == 0xFF &&
        (static_cast<unsigned char>(lead[1]) & 0xF6) == 0xF0)
      demuxer = "aac";
  }
  return {"-protocol_whitelist", "file", "-f", demuxer, "-i", source.string()};
}

// ffmpeg's arguments: the options before the source, the source as ffmpeg_source_options reads it, then
// the rest.
std::vector<std::string> ffmpeg_args(std::vector<std::string> before, const fs::path& source,
                                     const std::vector<std::string>& after) {
  const auto reading = ffmpeg_source_options(source);
  before.insert(before.end(), reading.begin(), reading.end());
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

// After a failed conversion: whether the source is at all what its name says, so the person hears that the
// file is not a real MP3 (say) instead of being asked to try another format, which cannot help.
bool readable_as_its_kind(const fs::path& source, const std::string& component) {
  const std::string kind = kind_of(source);
  if (component == "ffmpeg") {
    const auto status = run_program(
        component, ffmpeg_args({"-nostdin", "-v", "quiet"}, source, {"-t", "0.1", "-f", "null", "-"}));
    return !status || *status == 0;
  }
  if (component == "7zip") {
    const auto status = run_program(component, {"l", "-bd", source.string()});
    return !status || *status == 0;
  }
  const std::string head = head_of(source, 1024);
  if (kind == "pdf") return head.find("%PDF-") != std::string::npos;
  if (kind == "ps") return head.starts_with("%!");
  if (kind == "eps") return head.starts_with("%!") || head.starts_with("\xC5\xD0\xD3\xC6");
  static const std::vector<std::string> zipped = {"docx", "xlsx", "pptx", "odt", "ods", "odp", "epub", "kepub.epub"};
  if (std::find(zipped.begin(), zipped.end(), kind) != zipped.end()) return head.starts_with("PK\x03\x04");
  // The compound files of the older Office formats.
  if (kind == "doc" || kind == "xls" || kind == "ppt") return head.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  if (kind == "rtf") return head.starts_with("{\\rtf");
  if (kind == "mobi" || kind == "azw3") return head.size() >= 68 && head.compare(60, 8, "BOOKMOBI") == 0;
  if (kind == "fb2") return head.find("FictionBook") != std::string::npos;
  return true;  // text formats: any text is one
}

// The page number in "<stem>-<n>.<ext>", or 0.
std::size_t page_number(const std::string& name, const std::string& prefix) {
  if (!name.starts_with(prefix)) return 0;
  std::size_t n = 0;
  for (std::size_t i = prefix.size(); i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i)
    n = n * 10 + static_cast<std::size_t>(name[i] - '0');
  return n;
}

// The pages ghostscript rendered as "<stem>-1.png", "<stem>-2.png", ..., in page order. A single page keeps
// the plain name ("<stem>.png").
std::vector<fs::path> rendered_pages(const fs::path& folder, const std::string& stem, const std::string& target) {
  std::vector<std::pair<std::size_t, fs::path>> pages;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const std::size_t n = page_number(name, stem + "-");
    if (n > 0 && name == stem + "-" + std::to_string(n) + "." + target && entry.is_regular_file(ec) &&
        entry.file_size(ec) > 0)
      pages.emplace_back(n, entry.path());
  }
  std::sort(pages.begin(), pages.end());
  std::vector<fs::path> out;
  for (auto& [n, path] : pages) out.push_back(std::move(path));
  if (out.size() == 1) {
    const fs::path single = folder / (stem + "." + target);
    fs::rename(out[0], single, ec);
    if (!ec) out[0] = single;
  }
  return out;
}

// Converts the k-th source inside the folder "<k>" of the work folder; the output there is named like the
// final file ("notes.docx"; "slides-1.png", "slides-2.png", ... for the pages of a document rendered as
// pictures), which the host gives a free name beside the source.
// How far the running program has got with this file, from 0 to 1.
using Report = std::function<void(double)>;

double seconds_of(std::string_view clock) {  // "00:04:00.00"
  double h = 0, m = 0, sec = 0;
  const std::string text(clock.substr(0, 32));
  return std::sscanf(text.c_str(), "%lf:%lf:%lf", &h, &m, &sec) == 3 ? h * 3600 + m * 60 + sec : 0;
}

// ffmpeg's "-progress" lines against the source's duration, which it prints as "Duration: 00:04:00.00".
LineHandler ffmpeg_progress(const Report& report) {
  auto duration = std::make_shared<double>(0);
  return [duration, report](std::string_view line) {
    if (const auto at = line.find("Duration: "); at != std::string_view::npos && *duration <= 0) {
      *duration = seconds_of(line.substr(at + 10));
    } else if (line.starts_with("out_time_us=") && *duration > 0) {
      const double done = std::atof(std::string(line.substr(12, 20)).c_str()) / 1e6;
      if (done >= 0) report(std::min(1.0, done / *duration));
    }
  };
}

// Ghostscript's "Processing pages 1 through 3." and then "Page 1", "Page 2", ... as each page begins.
LineHandler ghostscript_progress(const Report& report) {
  auto pages = std::make_shared<long>(0);
  return [pages, report](std::string_view line) {
    long first = 0, last = 0;
    const std::string text(line.substr(0, 64));
    if (std::sscanf(text.c_str(), "Processing pages %ld through %ld.", &first, &last) == 2 && last >= first)
      *pages = last - first + 1;
    else if (long page = 0; *pages > 0 && std::sscanf(text.c_str(), "Page %ld", &page) == 1 && page > 0)
      report(std::min(1.0, static_cast<double>(page - 1) / static_cast<double>(*pages)));
  };
}

// calibre's "34% Converting input to HTML..." lines.
LineHandler calibre_progress(const Report& report) {
  return [report](std::string_view line) {
    int percent = -1;
    const std::string text(line.substr(0, 16));
    if (std::sscanf(text.c_str(), "%d%%", &percent) == 1 && percent >= 0 && percent <= 100) report(percent / 100.0);
  };
}

// A file address for LibreOffice: every byte but the plain ones escaped, so that no name can read as
// another address or an option.
std::string file_url(const fs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

// The filter installed with the worker (share/document-filter.lua of the component "core"), checked with
// the rest of the component before every start and out of reach of the programs the run drives.
fs::path document_filter() {
  return components_folder() / "core/share/document-filter.lua";
}

// A document through pandoc in two runs, so that nothing the document names reaches the output or the
// network. The source is read to pandoc's own JSON through the filter, with pandoc's sandbox on: a reader
// reads no file but the source, so a reStructuredText include of a file the converter can see (its own
// environment in /proc included) is left out with a warning. The target is then written from that JSON,
// whose pictures are all data: addresses; the writer runs without pandoc's sandbox, which would keep it
// from its reference documents and templates in the data folder.
std::optional<int> run_pandoc(const fs::path& source, const std::string& target, const fs::path& output,
                              const std::string& stem) {
  const fs::path folder = output.parent_path();
  const fs::path document = folder / "document.json";
  const std::string data = (components_folder() / "pandoc/share/data").string();
  std::optional<int> status =
      run_program("pandoc", {source.string(), "--sandbox", "--data-dir", data, "--lua-filter",
                             document_filter().string(), "-t", "json", "-o", document.string()});
  if (!status || *status != 0) return status;
  std::vector<std::string> write{
      document.string(), "-f", "json", "--data-dir", data, "-t", target == "md" ? "markdown" : target, "-o",
      output.string()};
  // A page opened from disk: a whole document declaring UTF-8, titled by the source when it has no title.
  if (target == "html") write.insert(write.end(), {"-s", "--metadata", "pagetitle=" + stem});
  return run_program("pandoc", std::move(write));
}

// LibreOffice's settings for documents from strangers: no macro runs, and nothing a document links (a
// picture by a path or an address) is loaded into what it converts to.
constexpr std::string_view kOfficeSettings = R"XCU(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema"
           xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Security/Scripting">
  <prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value></prop>
  <prop oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value></prop>
  <prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop>
</item>
</oor:items>
)XCU";

// One document through LibreOffice, whose profile is made in the run's work folder on its first start of the
// run (that start restarts itself once, answering 81) and kept for the run's other documents. Its output,
// named by LibreOffice after the source, is renamed to the run's name for it.
std::optional<int> run_libreoffice(const fs::path& source, const std::string& target, const fs::path& folder,
                                   const fs::path& output) {
  std::error_code ec;
  const fs::path profile = fs::current_path(ec) / "libreoffice-profile";
  if (!fs::exists(profile / "user", ec)) {
    fs::create_directories(profile / "user", ec);
    if (ec || !write_file(profile / "user/registrymodifications.xcu", kOfficeSettings)) return 1;
  }
  const fs::path written = folder / "office";
  std::vector<std::string> args{"-env:UserInstallation=" + file_url(profile)};
  // The Java runtime the page brings along with LibreOffice, for the few filters that want one.
  if (installed("jre")) args.push_back("-env:UNO_JAVA_JFW_JREHOME=" + file_url(components_folder() / "jre"));
  args.insert(args.end(), {"--headless", "--invisible", "--nologo", "--norestore", "--nolockcheck", "--nodefault",
                           "--convert-to", target, "--outdir", written.string(), file_url(source)});
  std::optional<int> status = run_program("libreoffice", args);
  if (status && *status == 81) status = run_program("libreoffice", args);
  if (!status || *status != 0) return status;
  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(written, ec))
    if (entry.is_regular_file(ec)) made.push_back(entry.path());
  if (made.size() != 1) return 1;
  fs::rename(made[0], output, ec);
  remove_quietly(written);
  return ec ? 1 : 0;
}

Outcome convert_one(const fs::path& source, const std::string& target, std::size_t k, const Report& report) {
  Outcome outcome;
  const Format* format = target_of(source, target);
  if (!format) {
    outcome.error = "conversion_engine_failed";
    return outcome;
  }
  const std::string component = format->component;
  std::error_code ec;
  const fs::path folder = fs::current_path(ec) / std::to_string(k);
  if (ec || !fs::create_directory(folder, ec)) {
    outcome.error = "conversion_output_unwritable";
    return outcome;
  }
  const std::string stem = tavolet::conversion::stem_of_name(source.filename().string());
  const fs::path output = folder / (stem + "." + target);
  std::vector<fs::path> outputs{output};
  std::optional<int> status;
  if (component == "ffmpeg") {
    // "info" only for the source's duration: the lines go to our progress reader, not to any log.
    const std::string muxer = target == "m4a" ? "ipod" : target == "mkv" ? "matroska" : target;
    status = run_program(component,
                         ffmpeg_args({"-nostdin", "-hide_banner", "-loglevel", "info", "-nostats",
                                      "-progress", "pipe:1", "-y"},
                                     source, {"-f", muxer, output.string()}),
                         ffmpeg_progress(report));
  } else if (component == "pandoc") {
    status = run_pandoc(source, target, output, stem);
  } else if (component == "libreoffice") {
    status = run_libreoffice(source, target, folder, output);
  } else if (component == "calibre") {
    status = run_program(component, {(components_folder() / "calibre/bin/ebook-convert").string(), source.string(),
                                     output.string()},
                         calibre_progress(report));
  } else if (component == "ghostscript") {
    if (target == "pdf") {
      status = run_program(component, {"-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                       "-sOutputFile=" + output.string(), source.string()},
                           ghostscript_progress(report));
    } else {
      // Every page becomes a picture of its own.
      status = run_program(component, {"-dSAFER", "-dBATCH", "-dNOPAUSE", "-r150",
                                       std::string("-sDEVICE=") + (target == "png" ? "png16m" : "jpeg"),
                                       "-sOutputFile=" + (folder / (stem + "-%d." + target)).string(),
                                       source.string()},
                           ghostscript_progress(report));
      if (status && *status == 0) outputs = rendered_pages(folder, stem, target);
    }
  } else {
    // Archives: unpack into the folder (a compressed tarball twice: to its tar, then to its files), then
    // pack its contents in the target format.
    const fs::path unpacked = folder / "unpacked";
    fs::create_directory(unpacked, ec);
    status = run_program(component, {"x", "-y", "-bd", "-o" + unpacked.string(), source.string()});
    if (status && *status == 0 && is_compressed_tar(kind_of(source))) {
      std::vector<fs::path> inner;
      for (const auto& entry : fs::directory_iterator(unpacked, ec)) inner.push_back(entry.path());
      const fs::path files = folder / "files";
      fs::create_directory(files, ec);
      status = inner.size() == 1 ? run_program(component, {"x", "-y", "-bd", "-ttar", "-o" + files.string(),
                                                           inner[0].string()})
                                 : std::optional<int>(1);
      remove_quietly(unpacked);
      fs::rename(files, unpacked, ec);
    }
    if (status && *status == 0)
      status = run_program(component, {"a", "-bd", "-t" + target, output.string(), (unpacked / "*").string()});
    remove_quietly(unpacked);
  }
  if (!status) {
    outcome.cancelled = true;
    return outcome;
  }
  const bool written = !outputs.empty() && std::all_of(outputs.begin(), outputs.end(), [&](const fs::path& p) {
    return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0;
  });
  if (*status != 0 || !written) {
    outcome.error = readable_as_its_kind(source, component) ? "conversion_engine_failed" : "conversion_source_mismatch";
    return outcome;
  }
  for (const auto& path : outputs) outcome.outputs.push_back(path.string());
  return outcome;
}

// The targets every file can become, in the order of the first file's.
json inspect(const std::vector<std::string>& files) {
  json formats = json::array();
  if (files.empty()) return formats;
  std::vector<std::vector<const Format*>> each;
  for (const auto& file : files) each.push_back(targets_of(file));
  for (const Format* format : each[0]) {
    const bool everywhere = std::all_of(each.begin() + 1, each.end(), [&](const auto& targets) {
      return std::any_of(targets.begin(), targets.end(),
                         [&](const Format* f) { return std::string_view(f->id) == format->id; });
    });
    if (everywhere) formats.push_back(json{{"id", format->id}, {"name", format->name}});
  }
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
    // A line for each whole percent the running program moves on, with the entries finished so far.
    int said = -1;
    const Report report = [&](double fraction) {
      const double progress = (static_cast<double>(k) + fraction) / static_cast<double>(files.size());
      const int percent = static_cast<int>(progress * 100);
      if (percent <= said) return;
      said = percent;
      say(json{{"kind", "progress"}, {"progress", progress}, {"files", entries}});
    };
    Outcome outcome = convert_one(files[k], target, k + 1, report);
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
