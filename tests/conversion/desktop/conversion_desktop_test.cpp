// File conversion in the real program under a window manager: components staged as an installation
// leaves them, files chosen in the real GTK dialog by typed path, an image converted in the program, speech
// converted by the worker, a cancel and a forced end that leave neither output nor process, and an output
// shown in its folder.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "conversion/catalog.h"
#include "support/loopback_listener.h"
#include "support/x_harness.h"
#include "support/x_input.h"
#include "update_core/packages.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::Point;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;
using test_support::x::XWindowInfo;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 60s;
const fs::path kComponents = TAVOLET_COMPONENTS_FOLDER;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
int sh(const std::string& command) { return std::system(command.c_str()); }

// Stages a component from its download parts as the preparation does, and writes its receipt.
void stage(const conversion::Catalog& catalog, const std::string& id, const fs::path& root) {
  for (const auto& component : catalog) {
    if (component.id != id) continue;
    const fs::path parts = root / "downloads" / id;
    fs::create_directories(parts);
    for (const auto& part : component.layer.full.parts)
      fs::copy_file(kComponents / "parts" / part.name, parts / part.name, fs::copy_options::overwrite_existing);
    auto staged = update_core::stage_package(component.layer.full, component.layer.files, parts, root);
    ASSERT_TRUE(staged.has_value()) << id << ": " << staged.error().text();
    write_file(root / "component-receipts" / ("conversion-" + id + ".json"),
               R"({"id":")" + id + R"(","version":")" + component.version + R"("})");
    return;
  }
  FAIL() << "no component " << id;
}

// A 64 x 64 PNG whose four 16-pixel corners are fully transparent magenta around an opaque green body.
void write_photo(const fs::path& path) {
  const std::string script =
      "import zlib,struct,sys\n"
      "w=h=64\nrows=b''\n"
      "for y in range(h):\n"
      "  rows+=b'\\x00'\n"
      "  for x in range(w):\n"
      "    c=(x<16 or x>=48) and (y<16 or y>=48)\n"
      "    rows+=bytes([255,0,255,0] if c else [30,160,90,255])\n"
      "ch=lambda t,d: struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
      "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n'+ch(b'IHDR',struct.pack('>IIBBBBB',w,h,8,6,0,0,0))"
      "+ch(b'IDAT',zlib.compress(rows))+ch(b'IEND',b''))\n";
  // The script stays out of the picture's folder: "photo.py" beside "photo.png" would make the file dialog's
  // completion of the typed name ambiguous.
  const fs::path script_file = path.parent_path().parent_path() / "photo.py";
  write_file(script_file, script);
  ASSERT_EQ(sh("python3 '" + script_file.string() + "' > '" + path.string() + "'"), 0);
}

// The colour of one pixel as ImageMagick reads it: "srgb(r,g,b)".
std::array<int, 3> pixel(const fs::path& image, int x, int y) {
  const fs::path out = image.parent_path() / "pixel.txt";
  sh("convert '" + image.string() + "' -format '%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) +
     "}.r)],%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.g)],%[fx:int(255*p{" +
     std::to_string(x) + "," + std::to_string(y) + "}.b)]' info: > '" + out.string() + "'");
  std::array<int, 3> rgb{-1, -1, -1};
  std::sscanf(read_file(out).c_str(), "%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]);
  return rgb;
}

// Processes whose command line names the component root: the worker and the programs it drives.
std::vector<std::string> component_processes(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file(entry.path() / "stat").find(") Z") != std::string::npos) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.find(root.string()) != std::string::npos) found.push_back(name);
  }
  return found;
}

class ConversionDesktop {
 public:
  // Pictures of the page go with the session, or where TAVOLET_CONVERSION_SCREENSHOTS says to keep them.
  fs::path shots_folder() const {
    const char* kept = std::getenv("TAVOLET_CONVERSION_SCREENSHOTS");
    return kept ? fs::path(kept) : session_.root();
  }
  ConversionDesktop(XSession& session, XInput& input, XWindowInfo workbench)
      : session_(session), input_(input), workbench_(workbench) {}
  // A point of the page, from the workbench's top-left corner (its rail's last tab from its right edge).
  void click(int x, int y) { input_.click(Point{workbench_.x + x, workbench_.y + y}); }
  void click_from_right(int x, int y) { input_.click(Point{workbench_.x + workbench_.width - x, workbench_.y + y}); }
  void shot(const std::string& name) {
    if (auto picture = session_.still_capture(workbench_.x, workbench_.y, workbench_.width, workbench_.height, 5s))
      picture->write_ppm(shots_folder() / (name + ".ppm"));
  }
  // Clicks the choose button, then types the path into the GTK dialog; answers what went wrong, or nothing.
  // Each try presents the conversion page first through its rail tab (a tab already chosen ignores the
  // click): under load the first click on the tab can come before the workbench's page takes input.
  std::optional<std::string> choose(Point button, const fs::path& file) {
    std::optional<XWindowInfo> dialog;
    const bool opened = poll_until(
        [&] {
          click_from_right(39, 69);
          std::this_thread::sleep_for(500ms);
          click(button.x, button.y);
          return poll_until(
              [&] {
                for (const auto& window : session_.windows(false))
                  if (window.title == "选择要转换的文件" && window.viewable) dialog = window;
                return dialog.has_value() && input_.active() != workbench_.id && input_.active() != 0;
              },
              3s);
        },
        kBound, 100ms);
    if (!opened) {
      shot("choose_failed");
      return dialog ? "the file dialog opened but never took the focus" : "no file dialog opened";
    }
    // The path is typed again while the dialog stays: under load its location entry can still be on its
    // way when the first keys come, and they are lost.
    int typed = 0;
    const bool chosen = poll_until(
        [&] {
          if (dialog_open() && input_.active() != workbench_.id) {
            std::this_thread::sleep_for(500ms);
            input_.chord({XK_Control_L, XK_l});
            std::this_thread::sleep_for(300ms);
            input_.chord({XK_Control_L, XK_a});
            std::this_thread::sleep_for(100ms);
            input_.type(file.string());
            std::this_thread::sleep_for(300ms);
            input_.chord({XK_Return});
            ++typed;
          }
          return poll_until([&] { return !dialog_open() && input_.active() == workbench_.id; }, 5s);
        },
        kBound, 100ms);
    if (chosen) return std::nullopt;
    shot("choose_failed");
    return std::string(dialog_open() ? "the file dialog stayed open" : "the workbench did not take the focus back") +
           " after the path was typed " + std::to_string(typed) + " times";
  }

  bool dialog_open() {
    for (const auto& window : session_.windows(false))
      if (window.title == "选择要转换的文件" && window.viewable) return true;
    return false;
  }

 private:
  XSession& session_;
  XInput& input_;
  XWindowInfo workbench_;
};

TEST(ConversionOnTheDesktop, ConvertsChosenFilesInTheProgramAndInTheWorker) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  const fs::path root = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "managed-tools";
  auto catalog = conversion::parse_conversion_catalog(read_file(kComponents / "catalog.json"));
  ASSERT_TRUE(catalog.has_value());
  stage(*catalog, "core", root);
  stage(*catalog, "ffmpeg", root);
  stage(*catalog, "pandoc", root);
  // A recording xdg-open first on PATH: the file manager the output row asks for.
  const fs::path bin = session->root() / "bin";
  const fs::path opened = session->root() / "opened.txt";
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  environment["PATH"] = bin.string() + ":" + environment.at("PATH");
  const fs::path files = session->root() / "files";
  fs::create_directories(files);
  write_photo(files / "photo.png");
  ASSERT_EQ(sh("espeak-ng -w '" + (files / "speech.wav").string() + "' 'converted speech' 2>/dev/null"), 0);
  // A received note that names a private file beside it and a loopback address as pictures.
  test_support::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  write_file(files / "secret.txt", "PRIVATE-MARKER-5c1e");
  write_file(files / "note.md", "# Received\n\nVisible words.\n\n![kept-description](" + (files / "secret.txt").string() +
                                    ")\n\n![remote-description](http://127.0.0.1:" + std::to_string(listener.port()) +
                                    "/x.png)\n");
  ASSERT_EQ(sh("ffmpeg -v error -f lavfi -i anullsrc=r=44100:cl=stereo -t 10800 '" + (files / "long.wav").string() +
               "'"),
            0);

  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound) && program->running())
      << program->output();
  // A second launch hands over: the workbench opens beside the pet.
  auto second = ChildProcess::start({TAVOLET_PROGRAM_PATH}, environment, session->root() / "second.log", &error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(second->wait_for_exit(kBound), std::optional<int>(0));
  ASSERT_TRUE(wait_for_window_or_exit(*session, "launcher", *program, kBound)) << program->output();
  auto workbench = session->window_by_role("launcher");
  ASSERT_TRUE(workbench);
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  ConversionDesktop page(*session, input, *workbench);
  std::this_thread::sleep_for(2s);
  page.click_from_right(39, 69);  // the rail's last tab: 文件转换
  page.shot("conversion_page");

  // An image, in the program: JPG drops the alpha and keeps the hidden colours of the corners.
  ASSERT_EQ(page.choose({259, 202}, files / "photo.png"), std::nullopt) << program->output();
  page.click(119, 311);  // JPG
  ASSERT_TRUE(poll_until([&] { return fs::exists(files / "photo.jpg"); }, kBound)) << program->output();
  for (auto [x, y] : {std::pair{2, 2}, std::pair{61, 2}, std::pair{2, 61}, std::pair{61, 61}}) {
    const auto rgb = pixel(files / "photo.jpg", x, y);
    EXPECT_GT(rgb[0], 220) << x << "," << y;
    EXPECT_LT(rgb[1], 40) << x << "," << y;
    EXPECT_GT(rgb[2], 220) << x << "," << y;
  }
  const auto body = pixel(files / "photo.jpg", 32, 32);
  EXPECT_LT(body[0], 60);
  EXPECT_GT(body[1], 130);
  page.shot("conversion_image_done");
  // Its output row shows the folder.
  page.click(86, 413);
  ASSERT_TRUE(poll_until([&] { return read_file(opened).find(files.string()) != std::string::npos; }, kBound))
      << read_file(opened);

  // Chooses a file in the more-formats mode, inspects it and converts it to the first format offered.
  const auto convert_to_first_format = [&](const fs::path& file, const std::string& shot) {
    ASSERT_EQ(page.choose({447, 145}, file), std::nullopt) << program->output();
    std::this_thread::sleep_for(1s);
    page.click(259, 286);  // 识别可转换格式
    std::this_thread::sleep_for(3s);
    page.shot(shot);
    page.click(60, 286);
  };
  // Speech, in the worker: the more-formats mode opens for a WAV, its formats come from an inspection.
  ASSERT_NO_FATAL_FAILURE(convert_to_first_format(files / "speech.wav", "conversion_formats"));  // MP3
  ASSERT_TRUE(poll_until([&] { return fs::exists(files / "speech.mp3"); }, kBound)) << program->output();
  EXPECT_EQ(sh("ffmpeg -v error -i '" + (files / "speech.mp3").string() + "' -f null - 2>/dev/null"), 0);
  page.shot("conversion_worker_done");

  // The note, in the worker's sandbox: DOCX comes first among its formats. Neither the file nor the address
  // it names is in the document, which keeps its text.
  ASSERT_NO_FATAL_FAILURE(convert_to_first_format(files / "note.md", "conversion_document_formats"));  // DOCX
  ASSERT_TRUE(poll_until([&] { return fs::exists(files / "note.docx"); }, kBound)) << program->output();
  const fs::path members = session->root() / "note-members";
  ASSERT_EQ(sh("mkdir -p '" + members.string() + "' && cd '" + members.string() + "' && unzip -qo '" +
               (files / "note.docx").string() + "'"),
            0);
  EXPECT_NE(sh("grep -rq PRIVATE-MARKER-5c1e '" + members.string() + "'"), 0);
  EXPECT_EQ(sh("grep -rq 'Visible words' '" + members.string() + "'"), 0);
  EXPECT_EQ(sh("grep -rq remote-description '" + members.string() + "'"), 0);
  EXPECT_FALSE(listener.reached());
  page.shot("conversion_document_done");

  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(files)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = names();
  // 取消 on a long WAV.
  ASSERT_EQ(page.choose({447, 145}, files / "long.wav"), std::nullopt) << program->output();
  std::this_thread::sleep_for(1s);
  page.click(259, 286);
  std::this_thread::sleep_for(3s);
  page.click(60, 286);
  ASSERT_TRUE(poll_until([&] { return component_processes(root).size() >= 2; }, kBound));
  page.shot("conversion_running");
  page.click(455, 331);  // 取消
  ASSERT_TRUE(poll_until([&] { return component_processes(root).empty(); }, kBound));
  EXPECT_EQ(names(), before);
  page.shot("conversion_cancelled");

  // A forced end of the program mid-run.
  std::this_thread::sleep_for(1s);
  page.click(60, 286);
  ASSERT_TRUE(poll_until([&] { return component_processes(root).size() >= 2; }, kBound));
  program->signal(SIGKILL);
  EXPECT_TRUE(program->wait_for_exit(kBound).has_value());
  EXPECT_TRUE(poll_until([&] { return component_processes(root).empty(); }, kBound));
  EXPECT_EQ(names(), before);
  // The killed run left its work folder (the half-written output inside) and its record; the next start
  // removes both.
  const fs::path work = root.parent_path() / "conversion-work";
  ASSERT_TRUE(fs::exists(work) && !fs::is_empty(work));
  auto next = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                  session->root() / "next.log", &error);
  ASSERT_TRUE(next) << error;
  EXPECT_TRUE(poll_until([&] { return fs::is_empty(work); }, kBound)) << next->output();
  next->signal(SIGTERM);
  EXPECT_TRUE(next->wait_for_exit(kBound).has_value());
}

}  // namespace
}  // namespace tavolet
