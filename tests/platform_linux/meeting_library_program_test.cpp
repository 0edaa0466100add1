// The recordings library of the real program under a window manager: a start over what a crash left (an
// interrupted recording, a deleted recording's tombstone whose row survived, an unfinished import, stale
// transcription segments) recovers and cleans as it should and keeps the rest; then, on the recorder page
// and with the keyboard as a user drives it, the recovered recording is renamed, recovered, played by the
// desktop's default audio program, shown by the file manager on the session bus, and deleted.
#include <X11/keysym.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recordings_desk.h"
#include "support/desktop_program.h"
#include "support/x_harness.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::file_text;
using test_support::query_text;
using test_support::run_sql;
using test_support::x::Control;
using test_support::x::ControlQuery;
using test_support::x::DesktopProgram;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 60s;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
// A mono 16 kHz recording of `samples` samples of silence with its header, as the writer leaves it.
void write_wav(const fs::path& path, std::uint32_t samples) {
  std::string out = "RIFF";
  put_u32(out, 36 + samples * 2);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, 16000);
  put_u32(out, 32000);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, samples * 2);
  out.append(samples * 2, '\0');
  std::ofstream(path, std::ios::binary) << out;
}

// A file manager on the private session bus: owns org.freedesktop.FileManager1 and records the URIs that
// ShowItems is asked to show.
class FileManagerStandIn {
 public:
  explicit FileManagerStandIn(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FileManagerStandIn() {
    if (context_)
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  std::vector<std::string> uris() {
    std::lock_guard lock(mutex_);
    return uris_;
  }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
      g_clear_error(&error);
    } else {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
          "<arg type='as' name='uris' direction='in'/><arg type='s' name='startupId' direction='in'/>"
          "</method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable{
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer self) {
            const gchar** uris = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(parameters, "(^a&s&s)", &uris, &startup);
            auto* me = static_cast<FileManagerStandIn*>(self);
            {
              std::lock_guard lock(me->mutex_);
              for (auto** uri = uris; uri && *uri; ++uri) me->uris_.emplace_back(*uri);
            }
            g_free(uris);
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          nullptr,
          nullptr,
          {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_bus_own_name_on_connection(
          bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) {
            auto* me = static_cast<FileManagerStandIn*>(self);
            std::lock_guard lock(me->mutex_);
            me->owned_ = true;
          },
          nullptr, this, nullptr);
      {
        std::lock_guard lock(mutex_);
        context_ = context;
        loop_ = loop;
      }
      g_main_loop_run(loop);
      g_dbus_node_info_unref(node);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string address_;
  std::thread thread_;
  std::mutex mutex_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool owned_ = false;
  std::vector<std::string> uris_;
};

TEST(MeetingLibraryOnTheDesktop,
     AStartRecoversWhatACrashLeftAndThePageRenamesRecoversPlaysRevealsAndDeletes) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  const fs::path recordings = data / "meeting-recordings";
  const fs::path temp = recordings / "transcription-temp";
  const fs::path database = data / "launcher.sqlite3";
  fs::create_directories(temp);

  // What a crash left: an interrupted recording of 2 s, a saved recording caught under its tombstone, an
  // import that never got its row, a segment of the transcription that was running, and files of others.
  write_wav(recordings / "m-1a2b-1.part", 32000);
  write_wav(recordings / "m-1a2b-9.deleted", 16000);
  ASSERT_TRUE(run_sql(
      database,
      std::string(test_support::kMeetingRecordingsSchema) +
          "INSERT INTO meeting_recordings VALUES ('m-1a2b-9','上周例会','saved',1000,32044,1000,'wav')"));
  std::ofstream(recordings / "m-import-5-7.m4a") << "half an import";
  std::ofstream(recordings / "m-1a2b-3.mp3") << "someone's mp3";
  std::ofstream(temp / "m-1a2b-1-0.wav") << "segment";
  std::ofstream(temp / "m-1a2b-1-1.wav.part") << "segment";
  std::ofstream(temp / "notes.txt") << "mine";

  // The desktop's default audio program records what it is asked to play.
  const fs::path played = session->root() / "played.txt";
  const fs::path player = session->root() / "player";
  std::ofstream(player) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << played.string() << "'\n";
  fs::permissions(player, fs::perms::owner_all);
  const fs::path applications = fs::path(environment.at("XDG_DATA_HOME")) / "applications";
  fs::create_directories(applications);
  std::ofstream(applications / "recorder-player.desktop")
      << "[Desktop Entry]\nType=Application\nName=Player\nExec=" << player.string()
      << " %f\nMimeType=audio/x-wav;\n";
  fs::create_directories(environment.at("XDG_CONFIG_HOME"));
  std::ofstream(fs::path(environment.at("XDG_CONFIG_HOME")) / "mimeapps.list")
      << "[Default Applications]\naudio/x-wav=recorder-player.desktop\n";

  // A file manager on the session's bus, the one the accessibility bus is found through too.
  FileManagerStandIn file_manager(environment.at("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(poll_until([&] { return file_manager.owned(); }, kBound));
  environment["TAVOLET_WEB_CONSOLE"] = "1";

  DesktopProgram program(*session, {TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment, "program.log");
  ASSERT_TRUE(program.started()) << program.output();
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", program.process(), kStartBound)) << program.output();
  ASSERT_TRUE(program.running()) << program.output();

  // The start recovered and cleaned, and kept everything else.
  const std::string row = "SELECT status||'|'||title||'|'||duration_ms FROM meeting_recordings WHERE id=";
  ASSERT_TRUE(poll_until([&] { return query_text(database, row + "'m-1a2b-1'").has_value(); }, kBound))
      << program.output();
  EXPECT_EQ(query_text(database, row + "'m-1a2b-1'"), "recoverable|恢复的录音|2000");
  EXPECT_TRUE(fs::exists(recordings / "m-1a2b-1.part"));
  EXPECT_TRUE(fs::exists(recordings / "m-1a2b-9.wav"));
  EXPECT_FALSE(fs::exists(recordings / "m-1a2b-9.deleted"));
  EXPECT_FALSE(fs::exists(recordings / "m-import-5-7.m4a"));
  EXPECT_TRUE(fs::exists(recordings / "m-1a2b-3.mp3"));
  EXPECT_FALSE(fs::exists(temp / "m-1a2b-1-0.wav"));
  EXPECT_FALSE(fs::exists(temp / "m-1a2b-1-1.wav.part"));
  EXPECT_TRUE(fs::exists(temp / "notes.txt"));

  // The recorder page from the workbench's rail lists both recordings, each action told from the other
  // row's by its tooltip.
  ASSERT_TRUE(program.open_page("会议录音")) << program.output();
  auto& driver = program.driver();
  const auto action = [](const std::string& name, const std::string& title) {
    return ControlQuery("push button", name, "launcher").described(name + " " + title);
  };
  ASSERT_TRUE(driver.wait_for(action("播放", "上周例会"))) << program.output();

  // Rename: the field takes the place of the title, focused with the title selected, so that what is
  // typed replaces it.
  const ControlQuery field("entry", "新标题", "launcher");
  ASSERT_TRUE(program.click_until(action("重命名", "恢复的录音"), field)) << program.output();
  ASSERT_TRUE(driver.wait_until(field, "focused on the old title", [](const Control& c) {
    return c.has("focused") && c.text == "恢复的录音";
  })) << program.output();
  program.input().type("Weekly");
  ASSERT_TRUE(driver.wait_until(field, "holding the new title", [](const Control& c) {
    return c.text == "Weekly";
  })) << program.output();
  program.input().chord({XK_Return});
  ASSERT_TRUE(poll_until(
      [&] { return query_text(database, row + "'m-1a2b-1'") == "recoverable|Weekly|2000"; }, kBound))
      << query_text(database, row + "'m-1a2b-1'").value_or("no row") << "\n"
      << program.output();

  // Recover, from the renamed row.
  ASSERT_TRUE(driver.click(action("恢复", "Weekly"))) << program.output();
  ASSERT_TRUE(
      poll_until([&] { return query_text(database, row + "'m-1a2b-1'") == "saved|Weekly|2000"; }, kBound))
      << program.output();
  EXPECT_TRUE(fs::exists(recordings / "m-1a2b-1.wav"));
  EXPECT_FALSE(fs::exists(recordings / "m-1a2b-1.part"));

  // Play, now that it is saved: the desktop's default audio program gets the file, once.
  ASSERT_TRUE(driver.click(action("播放", "Weekly"))) << program.output();
  ASSERT_TRUE(poll_until([&] { return file_text(played).find("m-1a2b-1.wav") != std::string::npos; }, kBound))
      << program.output();
  EXPECT_EQ(file_text(played), (recordings / "m-1a2b-1.wav").string() + "\n");
  // The opener's xdg-open ends once it has handed the file on, and the program reaps it then: no zombie of
  // it stays behind until some next launch.
  const auto openers_of_the_program = [&] {
    const auto processes = test_support::x::process_stats();
    return std::count_if(processes.begin(), processes.end(), [&](const auto& process) {
      return process.parent == program.process().pid() && process.command == "xdg-open";
    });
  };
  EXPECT_TRUE(poll_until([&] { return openers_of_the_program() == 0; }, kBound))
      << openers_of_the_program() << " xdg-open left under the program";

  // Reveal: the file manager is asked to show the file.
  ASSERT_TRUE(driver.click(action("在文件夹中显示", "Weekly"))) << program.output();
  ASSERT_TRUE(poll_until([&] { return !file_manager.uris().empty(); }, kBound)) << program.output();
  EXPECT_EQ(file_manager.uris(),
            std::vector<std::string>{"file://" + (recordings / "m-1a2b-1.wav").string()});

  // Delete, confirmed in the dialog by the keyboard: its focus starts on 取消, the next control is its 删除
  // (the one no row's tooltip describes).
  const ControlQuery cancel = ControlQuery("push button", "取消", "launcher").described("");
  const ControlQuery confirm = ControlQuery("push button", "删除", "launcher").described("");
  ASSERT_TRUE(program.click_until(action("删除", "Weekly"), cancel)) << program.output();
  ASSERT_TRUE(driver.wait_until(cancel, "focused", [](const Control& c) { return c.has("focused"); }))
      << program.output();
  program.input().chord({XK_Tab});
  ASSERT_TRUE(driver.wait_until(confirm, "focused", [](const Control& c) { return c.has("focused"); }))
      << program.output();
  program.input().chord({XK_space});
  ASSERT_TRUE(poll_until([&] { return !query_text(database, row + "'m-1a2b-1'").has_value(); }, kBound))
      << program.output();
  EXPECT_FALSE(fs::exists(recordings / "m-1a2b-1.wav"));
  EXPECT_FALSE(fs::exists(recordings / "m-1a2b-1.deleted"));
  EXPECT_EQ(query_text(database, row + "'m-1a2b-9'"), "saved|上周例会|1000");
  // The page lists the other recording alone.
  EXPECT_TRUE(driver.wait_gone(action("播放", "Weekly"))) << program.output();
  EXPECT_TRUE(driver.find(action("播放", "上周例会"))) << program.output();

  // Escape leaves a rename with the title as it was.
  ASSERT_TRUE(program.click_until(action("重命名", "上周例会"), field)) << program.output();
  ASSERT_TRUE(driver.wait_until(field, "focused", [](const Control& c) { return c.has("focused"); }))
      << program.output();
  program.input().type("Other");
  ASSERT_TRUE(driver.wait_until(field, "holding the new title", [](const Control& c) {
    return c.text == "Other";
  })) << program.output();
  program.input().chord({XK_Escape});
  EXPECT_TRUE(driver.wait_gone(field)) << program.output();
  EXPECT_TRUE(driver.wait_for(action("重命名", "上周例会"))) << program.output();
  EXPECT_EQ(query_text(database, row + "'m-1a2b-9'"), "saved|上周例会|1000");

  // Closing the field under the screen reader's reading kept the page's web process alive.
  EXPECT_EQ(program.web_process_ends(), std::vector<std::string>{}) << program.output();
}

}  // namespace
}  // namespace tavolet
