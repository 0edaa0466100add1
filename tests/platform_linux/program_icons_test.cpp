// A program's icon as the launcher gets it on the desktop, through a probe program on a private X server:
// the Icon= of the desktop entry that runs the executable, looked up in the icon theme and loaded at 48 px.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/png.h"
#include "support/x_harness.h"

namespace tavolet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::XSession;

// A missing or unreadable file comes back as an empty vector instead of an error, so it is noticed
// only when the bytes are decoded.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary that closes at the semicolon, so the whole text is written before
  // the mode changes or a probe starts.
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

TEST(ProgramIconsOnTheDesktop, DesktopEntryIconThroughTheThemeOrItsOwnFile) {
  const fs::path mousepad = TAVOLET_MOUSEPAD_PATH;
  const fs::path reference = "/usr/share/icons/hicolor/48x48/apps/org.xfce.mousepad.png";
  if (!fs::exists(mousepad) || !fs::exists(reference)) {
    // FAIL returns from the test, so a CI machine without mousepad reports an error and never
    // reaches the skip below.
    if (test_support::x::running_in_ci()) FAIL() << "mousepad and its icon are needed";
    GTEST_SKIP() << "mousepad is not installed";
  }
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_ICON_PROBE_PATH));
  std::string error;
  auto session = XSession::start({}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  const fs::path bin = session->root() / "bin";
  // The test's folder goes first, so the bare name in own.desktop's Exec line finds the script
  // written here.
  environment["PATH"] = bin.string() + ":" + environment["PATH"];
  const fs::path applications = fs::path(environment["XDG_DATA_HOME"]) / "applications";
  // Indexing a missing variable yields an empty string, which would make the path above relative;
  // this stops the test before any entry is written there.
  ASSERT_FALSE(environment["XDG_DATA_HOME"].empty());

  // Programs of the test's own with entries in the user's folder: one whose icon is a 32 x 32 file of its
  // own, one whose icon file is broken.
  core::RgbaImage small{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
  // Four bytes a pixel, and the vector starts zeroed: setting bytes 0 and 3 makes all 1024 pixels
  // an opaque (200, 0, 0, 255).
  for (std::size_t i = 0; i < small.pixels.size(); i += 4) {
    small.pixels[i] = 200;
    small.pixels[i + 3] = 255;
  }
  auto small_png = *core::encode_rgba_png(small);
  write_file(session->root() / "icons" / "own.png", std::string(small_png.begin(), small_png.end()));
  // A genuine PNG signature followed by junk: the file passes for a PNG by its first bytes and
  // fails only when decoded.
  write_file(session->root() / "icons" / "broken.png", "\x89PNG\r\n\x1a\nnot really");
  write_file(bin / "own-tool", "#!/bin/sh\n", true);
  write_file(bin / "broken-tool", "#!/bin/sh\n", true);
  write_file(applications / "own.desktop",
             "[Desktop Entry]\nType=Application\nName=Own\nExec=own-tool --flag %U\nIcon=" +
                 (session->root() / "icons" / "own.png").string() + "\n");
  // The other form of entry: in a subfolder, with a quoted absolute path in Exec.
  write_file(applications / "sub" / "broken.desktop",
             "[Desktop Entry]\nType=Application\nName=Broken\nExec=\"" + (bin / "broken-tool").string() +
                 "\"\nIcon=" + (session->root() / "icons" / "broken.png").string() + "\n");

  struct Case {
    const char* name;
    fs::path program;
    std::string answer;  // the probe's first line
    bool themed;         // the name went to the UI thread's icon theme
  };
  const Case cases[] = {
      {"mousepad, by its entry's theme icon", mousepad, "icon:ok", true},
      {"its own icon file, fitted", bin / "own-tool", "icon:ok", false},
      {"a broken icon file", bin / "broken-tool", "icon:error:tool_icon_shell_image_failed", false},
      {"a program without an entry, by its content type's theme icon", "/bin/true", "icon:ok", true},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = session->root() / ("icon" + std::to_string(++run) + ".png");
    auto probe =
        ChildProcess::start({TAVOLET_PROGRAM_ICON_PROBE_PATH, c.program.string(), out.string()}, environment,
                            session->root() / ("probe" + std::to_string(run) + ".log"), &error);
    ASSERT_TRUE(probe) << error;
    // Exit code 0 means only that the probe ran to its end, since it also returns 0 after
    // icon:error; the outcome is read from its output.
    ASSERT_EQ(probe->wait_for_exit(60s), std::optional<int>(0)) << probe->output();
    const auto output = probe->output();
    EXPECT_NE(output.find(c.answer + "\n"), std::string::npos) << output;
    // True when at least one job was posted. The probe reads the count before posting its own
    // quit, so an icon loaded straight from a file leaves exactly 0.
    EXPECT_EQ(output.find("ui_calls:0\n") == std::string::npos, c.themed) << output;
    if (c.answer != "icon:ok") continue;
    auto got = core::decode_png_rgba(read_bytes(out));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, 48u);
    EXPECT_EQ(got->height, 48u);
    if (c.program == mousepad) {
      auto expected = core::decode_png_rgba(read_bytes(reference));
      ASSERT_TRUE(expected);
      EXPECT_EQ(got->pixels, expected->pixels) << "pixel-equal to the theme's 48 x 48 file";
    } else if (c.program == bin / "own-tool") {
      // The corner pixel shows that the 32 pixel icon was enlarged to fill 48: centred unscaled,
      // it would leave an 8 pixel transparent border and alpha 0 here.
      EXPECT_EQ(got->pixels[0], 200);
      EXPECT_EQ(got->pixels[3], 255);
    }
  }
}

}  // namespace
}  // namespace tavolet
