/*
 * Turns the path of an executable into tightly packed RGBA pixels. The desktop entries under the
 * roots are searched first for one that runs the executable, and the names of its content type
 * serve only when that search gives nothing. Both ways end in an icon file: an absolute path from
 * an entry is used as it stands, while names go through the theme on the UI thread. GdkPixbuf then
 * loads that file and the pixels are copied row by row. Matching works because both the executable
 * and the Exec program pass through canonical_or_self before they are compared. The roots are
 * fixed at construction, but the entries are read again on each request.
 */
#include "platform/linux/gtk/program_icons.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace tavolet::platform::desktop {
namespace {

template <class T, void (*Free)(T*)>
struct GFree {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
// g_free takes a gpointer, so its address does not fit the void (*)(gchar*) parameter of GFree;
// this wrapper has the matching type.
void free_chars(gchar* p) {
  g_free(p);
}
using GString_ = std::unique_ptr<gchar, GFree<gchar, free_chars>>;
using KeyFile = std::unique_ptr<GKeyFile, GFree<GKeyFile, g_key_file_free>>;
// Gives up one reference instead of freeing, so an object that GLib or GTK also holds lives on.
template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};

// Resolving fails for a path that does not exist, among others; the path then comes back as
// written and can still equal another path spelled the same way.
std::filesystem::path canonical_or_self(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  return ec ? path : out;
}

// The program an Exec line runs: its first word, found through PATH when it has no slash.
std::optional<std::filesystem::path> exec_program(const std::string& exec, const std::string& path_variable) {
  gint argc = 0;
  gchar** argv = nullptr;
  // Shell quoting is undone here, so "/opt/My App/run" %U gives /opt/My App/run as its first word;
  // the later words, field codes included, are ignored.
  if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr) || argc < 1) return std::nullopt;
  // Copied before g_strfreev releases the words.
  std::string first = argv[0];
  g_strfreev(argv);
  if (first.find('/') != std::string::npos) return canonical_or_self(first);
  std::string_view rest = path_variable;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // An empty or relative entry would depend on the current folder, so it is skipped:
    // "/usr/bin::bin:/bin" tries only /usr/bin and /bin.
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / first;
    if (::access(candidate.c_str(), X_OK) == 0) return canonical_or_self(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> entry_icon_if_runs(const std::filesystem::path& file,
                                              const std::filesystem::path& program,
                                              const std::string& path_variable) {
  KeyFile keys(g_key_file_new());
  if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  constexpr const char* group = G_KEY_FILE_DESKTOP_GROUP;
  GString_ type(g_key_file_get_string(keys.get(), group, G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr));
  if (!type || std::string_view(type.get()) != G_KEY_FILE_DESKTOP_TYPE_APPLICATION) return std::nullopt;
  GString_ exec(g_key_file_get_string(keys.get(), group, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
  if (!exec) return std::nullopt;
  auto runs = exec_program(exec.get(), path_variable);
  // A plain path comparison, so program must already be resolved by the caller, as
  // desktop_entry_icon does.
  if (!runs || *runs != program) return std::nullopt;
  GString_ icon(g_key_file_get_string(keys.get(), group, G_KEY_FILE_DESKTOP_KEY_ICON, nullptr));
  // An empty Icon counts as none, which lets the search go on to the next entry and lets icon_of
  // read the first character without a check.
  if (!icon || !*icon.get()) return std::nullopt;
  return std::string(icon.get());
}

struct RgbaFromPixbuf {
  static core::Result<ProgramIconImage> convert(GdkPixbuf* pixbuf) {
    // Returns a new pixbuf and leaves the argument alone; FALSE means that no colour is turned
    // transparent.
    std::unique_ptr<GdkPixbuf, Unref<GdkPixbuf>> with_alpha(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
    if (!with_alpha || gdk_pixbuf_get_bits_per_sample(with_alpha.get()) != 8 ||
        gdk_pixbuf_get_n_channels(with_alpha.get()) != 4)
      return core::fail(std::string(kProgramIconUnloadable));
    ProgramIconImage out;
    out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(with_alpha.get()));
    out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(with_alpha.get()));
    // Rows may be padded in the source, so it advances by stride while the output advances by
    // width * 4: at width 10, row 2 starts at 2 * stride there and at byte 80 here. Copying only
    // width * 4 bytes also avoids reading past a last row that has no padding.
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(with_alpha.get()));
    const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha.get());
    // Widened to size_t before multiplying, so the product is not computed in 32 bits.
    out.rgba.resize(std::size_t{out.width} * out.height * 4);
    for (std::uint32_t y = 0; y < out.height; ++y)
      std::copy_n(pixels + y * stride, std::size_t{out.width} * 4,
                  out.rgba.data() + std::size_t{y} * out.width * 4);
    return out;
  }
};

class GtkProgramIcons final : public ProgramIcons {
 public:
  GtkProgramIcons(std::shared_ptr<UiThread> ui, std::map<std::string, std::string> environment)
      : ui_(std::move(ui)), environment_(std::move(environment)), roots_(desktop_entry_roots(environment_)) {}

  core::Result<ProgramIconImage> icon_of(const std::filesystem::path& executable, int size) override {
    auto path_it = environment_.find("PATH");
    // The default stands in only for an unset PATH; one set to an empty string stays empty, and
    // then only Exec words with a slash can match.
    const std::string path_variable =
        path_it == environment_.end() ? "/usr/local/bin:/usr/bin:/bin" : path_it->second;
    std::vector<std::string> names;
    std::optional<std::filesystem::path> file;
    if (auto icon = desktop_entry_icon(executable, roots_, path_variable)) {
      if (icon->front() == '/') {
        file = *icon;
      } else {
        names.push_back(*icon);
      }
    } else {
      names = content_type_icon_names(executable);
    }
    // A name taken from an entry that the theme does not have ends as a missing icon; the content
    // type is not tried after it.
    if (!file) {
      if (names.empty()) return core::fail(std::string(kProgramIconMissing));
      // Names and size are captured by value, so the task holds no reference into this frame.
      auto found = run_on_ui<std::string>(
          *ui_, [names, size]() -> core::Result<std::string> { return theme_lookup(names, size); },
          std::string(kProgramIconMissing), std::string(kProgramIconMissing));
      if (!found) return core::fail(std::string(kProgramIconMissing));
      file = *found;
    }
    GError* error = nullptr;
    // The size is a box that the image fits with its proportions kept: a 64x32 picture asked for
    // at 48 comes out 48x24, so the result need not be square.
    std::unique_ptr<GdkPixbuf, Unref<GdkPixbuf>> pixbuf(
        gdk_pixbuf_new_from_file_at_size(file->c_str(), size, size, &error));
    if (!pixbuf) {
      std::string detail = error ? error->message : "";
      if (error) g_error_free(error);
      return core::fail(std::string(kProgramIconUnloadable), detail);
    }
    return RgbaFromPixbuf::convert(pixbuf.get());
  }

 private:
  static std::vector<std::string> content_type_icon_names(const std::filesystem::path& executable) {
    std::unique_ptr<GFile, Unref<GFile>> gfile(g_file_new_for_path(executable.c_str()));
    std::unique_ptr<GFileInfo, Unref<GFileInfo>> info(g_file_query_info(
        gfile.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
    if (!info) return {};
    const char* type = g_file_info_get_content_type(info.get());
    if (!type) return {};
    std::unique_ptr<GIcon, Unref<GIcon>> icon(g_content_type_get_icon(type));
    std::vector<std::string> names;
    if (icon && G_IS_THEMED_ICON(icon.get()))
      for (const gchar* const* n = g_themed_icon_get_names(G_THEMED_ICON(icon.get())); n && *n; ++n)
        names.emplace_back(*n);
    return names;
  }

  // UI thread: the icon theme belongs to GTK.
  static core::Result<std::string> theme_lookup(const std::vector<std::string>& names, int size) {
    std::vector<const gchar*> list;
    for (const auto& n : names) list.push_back(n.c_str());
    // GTK finds the end of the list by this null; the other pointers borrow from names, which must
    // stay unchanged until the lookup is done.
    list.push_back(nullptr);
    // The default theme belongs to GTK, so it is not unreferenced here.
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return core::fail(std::string(kProgramIconMissing));
    std::unique_ptr<GtkIconInfo, Unref<GtkIconInfo>> info(
        gtk_icon_theme_choose_icon(theme, list.data(), size, GTK_ICON_LOOKUP_FORCE_REGULAR));
    // An icon can be found and still have no file name, and the loader needs a file.
    if (!info || !gtk_icon_info_get_filename(info.get())) return core::fail(std::string(kProgramIconMissing));
    return std::string(gtk_icon_info_get_filename(info.get()));
  }

  std::shared_ptr<UiThread> ui_;
  std::map<std::string, std::string> environment_;
  // Initialised from environment_, so it must stay declared after it.
  std::vector<std::filesystem::path> roots_;
};

}  // namespace

std::vector<std::filesystem::path> desktop_entry_roots(
    const std::map<std::string, std::string>& environment) {
  auto get = [&](const char* key) -> std::string {
    auto it = environment.find(key);
    return it == environment.end() ? std::string() : it->second;
  };
  std::vector<std::filesystem::path> roots;
  std::string data_home = get("XDG_DATA_HOME");
  // A relative value is ignored like an unset one, and HOME decides: /home/u gives
  // /home/u/.local/share. With neither usable, the list starts with the system folders.
  if (!data_home.empty() && data_home.front() == '/') {
    roots.emplace_back(data_home);
  } else if (auto home = get("HOME"); !home.empty()) {
    roots.push_back(std::filesystem::path(home) / ".local" / "share");
  }
  std::string dirs = get("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  std::string_view rest = dirs;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (!dir.empty() && dir.front() == '/') roots.emplace_back(dir);
  }
  return roots;
}

std::optional<std::string> desktop_entry_icon(const std::filesystem::path& executable,
                                              const std::vector<std::filesystem::path>& roots,
                                              const std::string& path_variable) {
  const auto program = canonical_or_self(executable);
  for (const auto& root : roots) {
    std::error_code ec;
    auto folder = root / "applications";
    std::vector<std::filesystem::path> entries;
    // A missing folder sets ec at once and adds nothing; an error partway ends the walk of this
    // root, but the entries gathered so far are still tried.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".desktop") entries.push_back(it->path());
    std::ranges::sort(entries);  // the same entry wins on every run
    // Entries are parsed one at a time and the first match ends the search, so a later root is
    // read only when the earlier ones gave no icon.
    for (const auto& entry : entries)
      if (auto icon = entry_icon_if_runs(entry, program, path_variable)) return icon;
  }
  return std::nullopt;
}

std::shared_ptr<ProgramIcons> make_program_icons(std::shared_ptr<UiThread> ui,
                                                 std::map<std::string, std::string> environment) {
  return std::make_shared<GtkProgramIcons>(std::move(ui), std::move(environment));
}

}  // namespace tavolet::platform::desktop
