// The workbench's OCR model commands: the status view in its key order, install and remove with the stored
// pause flag, busy refusals, and the start-up preparation reading that flag.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "ocr/local_ocr_commands.h"
#include "ocr/local_ocr_fixture.h"
#include "settings/settings.h"

namespace tavolet::ocr {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct Commands {
  testing::ScriptedOcr ocr;
  std::shared_ptr<settings::SettingsState> settings;
  Commands() {
    auto opened = settings::open_settings_store(ocr.dir.path() / "launcher.sqlite3");
    EXPECT_TRUE(opened.has_value());
    settings = *opened;
  }
  std::optional<int> stored_paused() {
    auto connection = settings->connection.lock();
    SQLite::Statement query(***connection, "SELECT paused FROM local_ocr_preference WHERE singleton_id = 1");
    if (!query.executeStep()) return std::nullopt;
    return query.getColumn(0).getInt();
  }
};

TEST(LocalOcrCommands, AFreshStatusInItsKeyOrder) {
  Commands c;
  // The view keeps its key order; the command answers the same values.
  const auto view = [&] {
    return local_ocr_status_view(snapshot_local_ocr_status(c.ocr.state->status(), c.ocr.state->models()));
  };
  EXPECT_EQ(*get_local_ocr_status(*c.ocr.state), nlohmann::json(view()));
  EXPECT_EQ(
      view().dump(),
      R"({"phase":"missing","installed":false,"modelId":"paddle-v5-mobile-20261007","downloadBytes":60,)"
      R"("downloadedBytes":0,"diskBytes":0,"autoPreparePaused":false,"failureReason":null})");
  c.ocr.state->status()->poison_for_test();
  EXPECT_EQ(
      view().dump(),
      R"({"phase":"failed","installed":false,"modelId":"paddle-v5-mobile-20261007","downloadBytes":60,)"
      R"("downloadedBytes":0,"diskBytes":0,"autoPreparePaused":false,"failureReason":"local_ocr_state_failed"})");
  EXPECT_EQ(install_local_ocr_models(*c.ocr.state, *c.settings).error().code(), "local_ocr_state_failed");
  EXPECT_EQ(remove_local_ocr_models(*c.ocr.state, *c.settings).error().code(), "local_ocr_state_failed");
}

TEST(LocalOcrCommands, RemovePausesAndAnInstallClearsThePauseOnlyOnSuccess) {
  Commands c;
  const auto removed = remove_local_ocr_models(*c.ocr.state, *c.settings);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ((*removed)["phase"], "missing");
  EXPECT_EQ((*removed)["autoPreparePaused"], true);
  EXPECT_EQ((*removed)["installed"], false);
  EXPECT_EQ(c.stored_paused(), 1);

  c.ocr.script->prepare_outcome = core::fail("local_ocr_download_failed");
  const auto failed = install_local_ocr_models(*c.ocr.state, *c.settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "local_ocr_download_failed");
  EXPECT_EQ(c.stored_paused(), 1);
  EXPECT_EQ(c.ocr.status().phase, LocalOcrPhase::failed);
  EXPECT_EQ(c.ocr.status().failure_reason, "local_ocr_download_failed");

  c.ocr.script->prepare_outcome = core::ok();
  const auto installed = install_local_ocr_models(*c.ocr.state, *c.settings);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ((*installed)["phase"], "ready");
  EXPECT_EQ((*installed)["installed"], true);
  EXPECT_EQ((*installed)["autoPreparePaused"], false);
  EXPECT_EQ(c.stored_paused(), 0);
}

TEST(LocalOcrCommands, AnInstalledFlagThatCannotBeStoredFailsTheInstall) {
  Commands c;
  {
    auto connection = c.settings->connection.lock();
    (**connection)->exec("DROP TABLE local_ocr_preference");
  }
  const auto installed = install_local_ocr_models(*c.ocr.state, *c.settings);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().code(), "local_ocr_preference_write_failed");
  EXPECT_EQ(c.ocr.status().phase, LocalOcrPhase::failed);
  EXPECT_EQ(c.ocr.status().failure_reason, "local_ocr_preference_write_failed");
  // A removal that cannot store its flag changes nothing.
  EXPECT_EQ(remove_local_ocr_models(*c.ocr.state, *c.settings).error().code(),
            "local_ocr_preference_write_failed");
  EXPECT_EQ(c.ocr.status().phase, LocalOcrPhase::failed);
  EXPECT_FALSE(c.ocr.status().removing);
}

TEST(LocalOcrCommands, BusyWhileAPreparationRunsAndARemovalCancelsARecognition) {
  Commands c;
  c.ocr.script->hold = true;
  std::optional<core::Result<nlohmann::json>> install;
  std::jthread installing([&] { install = install_local_ocr_models(*c.ocr.state, *c.settings); });
  ASSERT_TRUE(eventually([&] { return c.ocr.script->count(&testing::BackendScript::prepares) == 1; }));
  EXPECT_EQ(remove_local_ocr_models(*c.ocr.state, *c.settings).error().code(), "local_ocr_busy");
  EXPECT_EQ(install_local_ocr_models(*c.ocr.state, *c.settings).error().code(), "local_ocr_busy");
  EXPECT_EQ(c.stored_paused(), std::nullopt);
  c.ocr.script->release();
  installing.join();
  ASSERT_TRUE(install && *install);

  auto token = OcrCancelToken::create(core::system_clock().now() + 15s);
  {
    auto guard = c.ocr.state->status()->lock();
    (*guard)->active_request = ActiveRecognition{"s1", token};
  }
  ASSERT_TRUE(remove_local_ocr_models(*c.ocr.state, *c.settings));
  EXPECT_TRUE(token->cancelled());
}

TEST(LocalOcrCommands, TheStartupPreparationFollowsTheStoredFlagOnce) {
  {
    Commands c;
    ASSERT_TRUE(write_local_ocr_paused(*c.settings, true));
    prepare_local_ocr_at_startup(*c.ocr.state, *c.settings);
    EXPECT_TRUE(c.ocr.status().auto_prepare_paused);
    EXPECT_EQ(c.ocr.status().phase, LocalOcrPhase::missing);
    EXPECT_EQ(c.ocr.script->count(&testing::BackendScript::prepares), 0);
  }
  {
    Commands c;
    prepare_local_ocr_at_startup(*c.ocr.state, *c.settings);
    ASSERT_TRUE(eventually([&] { return c.ocr.status().phase == LocalOcrPhase::ready; }));
    prepare_local_ocr_at_startup(*c.ocr.state, *c.settings);  // settled: nothing more
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(c.ocr.script->count(&testing::BackendScript::prepares), 1);
  }
}

}  // namespace
}  // namespace tavolet::ocr
