// Voice input's store and commands on the in-memory desktop: the real store on a SQLite file in a temporary
// folder, a fake clock, the fake credential protection and save dialog, and the commands as the dispatcher
// calls them.
#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "platform/fake/fake_platform.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "support/temp_dir.h"
#include "voice/commands.h"
#include "voice/voice_store.h"

namespace tavolet::voice::testing {

using nlohmann::json;

// The focus in another program's text editor, or in its password field.
inline platform::FocusedControl editor_focus(std::uint32_t pid = 4242, bool password = false) {
  return {.window = 0x400007,
          .process_id = pid,
          .image_path = "/usr/bin/mousepad",
          .control_process_id = pid,
          .control_id = {1, 2, 3},
          .is_password = password};
}

struct VoiceDesk {
  platform::fake::FakePlatform desk;
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>(1'760'000'000'000);
  test_support::TempDir folder;
  std::unique_ptr<shell::AppContext> app;
  std::shared_ptr<VoiceStore> store;

  VoiceDesk() {
    // The export's dialog is handed to the UI thread; here it runs where it is posted.
    desk.ui->run_posts_at_once = true;
    shell::AppServices services;
    services.platform = desk.platform();
    services.clock = clock;
    app = std::make_unique<shell::AppContext>(std::move(services));
    EXPECT_TRUE(register_voice_commands(app->commands()));
    auto opened = open_voice_store(database());
    EXPECT_TRUE(opened) << opened.error().text();
    store = *opened;
    store->audio_folder = folder.path() / "voice-audio";
    std::filesystem::create_directories(store->audio_folder);
    app->manage(store);
  }

  std::filesystem::path database() const { return folder.path() / "launcher.sqlite3"; }

  shell::Answer invoke(const std::string& command, json args = json::object(),
                       std::string label = "launcher") {
    const auto* handler = app->commands().find(command);
    if (!handler) return std::unexpected("no handler for " + command);
    shell::Invocation invocation{command, std::move(label), std::move(args), {}, nullptr};
    return (*handler)(*app, invocation);
  }

  // A second connection for looking at (or damaging) the rows behind the store's back.
  SQLite::Database peek() const { return SQLite::Database(database().string(), SQLite::OPEN_READWRITE); }
  std::int64_t count(const std::string& table) const {
    auto db = peek();
    return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
  }
};

}  // namespace tavolet::voice::testing
