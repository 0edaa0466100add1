/*
 * Drives the command that adds, edits, relinks and deletes a user's own desktop programs, against
 * a temporary directory, a real database file and fake platform parts. A request passes through
 * the checks of window, account generation, fields and path before a row is written and a library
 * event is sent. The program's path comes from the request, from a file dialog or from a candidate
 * of an earlier discovery run. Rows belong to the namespace of the current account, which is the
 * guest's until a test signs in. Results are compared by error code, where an empty text means
 * success.
 */
#include "navigation/desktop_apps.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue_fixture.h"
#include "desktop_programs/desktop_detection.h"
#include "desktop_programs/program_fixtures.h"
#include "desktop_programs/tool_state.h"
#include "navigation/desktop_discovery.h"
#include "platform/fake/fake_save_file_dialog.h"
#include "platform/fake/fake_ui_thread.h"
#include "shell/recording_event_sink.h"

namespace tavolet::navigation {
namespace {

namespace fs = std::filesystem;
using desktop_programs::test::write_entry;
using desktop_programs::test::write_program;
using nlohmann::json;

using testing::code_of;

class DesktopApps : public testing::CatalogueTest {
 protected:
  // The launcher store is opened again because the base class does not keep the state it gets.
  // Posted UI work runs inside the posting call, so a dialog can be answered without a running UI
  // loop.
  void SetUp() override {
    CatalogueTest::SetUp();
    auto opened = desktop_programs::open_launcher_store(database());
    ASSERT_TRUE(opened);
    tools_ = *opened;
    ui_->run_posts_at_once = true;
  }
  // Creates the program below the temporary bin directory and answers its path, so the existence
  // check passes.
  std::string program(const std::string& name) { return write_program(dir_.path() / "bin" / name).string(); }
  // The label names the window that is asking; the default is the one the command accepts.
  DesktopAppsContext context(std::string_view label = "launcher") {
    return DesktopAppsContext{*navigation_, *tools_, *account_, events_, *ui_, dialog_, label};
  }
  // The braces fill the request by position: action, id, name, category, path, candidate and
  // generation. An add has no id, and without a path the command turns to the dialog.
  DesktopNavigationRequest add(std::optional<std::string> path, std::string name = "编辑器",
                               std::string category = "工具") {
    return {"add",           std::nullopt, std::move(name),       std::move(category),
            std::move(path), std::nullopt, account_->generation()};
  }
  // Every action sends the new name and category, so a test decides by the action alone what
  // should change.
  DesktopNavigationRequest act(std::string action, std::optional<std::string> id,
                               std::optional<std::string> path = std::nullopt) {
    return {std::move(action), std::move(id),         "新名", "新类", std::move(path),
            std::nullopt,      account_->generation()};
  }
  core::Result<json> run(const DesktopNavigationRequest& request) {
    return manage_desktop_navigation(context(), request);
  }
  // A failure is recorded and an empty id returned, so the test goes on with an id that matches
  // nothing.
  std::string added(const std::string& path) {
    auto id = run(add(path));
    EXPECT_TRUE(id) << id.error().text();
    return id ? id->get<std::string>() : "";
  }
  // Each comparison adds 0 or 1, which counts the events of this one name.
  std::size_t library_events() {
    std::size_t n = 0;
    for (const auto& record : events_.records()) n += record.event == "navigation://library-changed";
    return n;
  }

  test_support::TempDir dir_;
  std::shared_ptr<desktop_programs::ToolState> tools_;
  shell::RecordingEventSink events_;
  // Declared before the dialog, whose initializer uses it; members are initialized in the order of
  // declaration.
  std::shared_ptr<platform::fake::FakeUiThread> ui_ = std::make_shared<platform::fake::FakeUiThread>();
  std::shared_ptr<platform::fake::FakeSaveFileDialog> dialog_ =
      std::make_shared<platform::fake::FakeSaveFileDialog>(ui_);
};

TEST_F(DesktopApps, BadNamesAndCategoriesOpenNoDialog) {
  struct Case {
    std::string name;
    std::string category;
  };
  // A name of 81 characters, a category of 61, a blank name, a line break and the control
  // character 0x7f.
  const Case cases[] = {
      {std::string(81, 'n'), "工具"}, {"编辑器", std::string(61, 'c')}, {"  ", "工具"},
      {"编\n辑器", "工具"},           {"编辑器", "工\x7f具"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_of(run(add(std::nullopt, c.name, c.category))), "desktop_invalid_fields") << c.name;
  // The fields are checked first, so a user never picks a program only to be told that the name
  // was wrong.
  EXPECT_TRUE(dialog_->open_requests().empty());
  // 80 and 60 characters, trimmed, are taken.
  const auto id = run(add(program("editor"), "  " + std::string(80, 'n') + " ", std::string(60, 'c')));
  ASSERT_TRUE(id) << id.error().text();
  // The blanks around the name are not counted against its length and are not stored.
  EXPECT_EQ(one("SELECT name FROM navigation_desktop_apps"), std::string(80, 'n'));
}

TEST_F(DesktopApps, TheDialogAsksForAProgramAndItsAnswerDecides) {
  auto cancelled = run(add(std::nullopt));
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  // A dialog without a prepared answer counts as cancelled: a success with null, no row and no
  // event.
  EXPECT_EQ(*cancelled, json(nullptr));
  ASSERT_EQ(dialog_->open_requests().size(), 1u);
  EXPECT_EQ(dialog_->open_requests()[0].title, "选择本机程序");
  EXPECT_EQ(dialog_->open_requests()[0].program_filter, "程序");
  EXPECT_TRUE(dialog_->open_requests()[0].filters.empty());
  EXPECT_EQ(dialog_->open_requests()[0].parent_label, "launcher");
  EXPECT_EQ(one("SELECT count(*) FROM navigation_desktop_apps"), "0");
  EXPECT_EQ(library_events(), 0u);

  dialog_->answer_open_with(platform::OpenFileChoice{std::nullopt});  // a location without a local path
  EXPECT_EQ(code_of(run(add(std::nullopt))), "desktop_invalid_executable");
  // The answer is only a path, so the file may be written afterwards as long as it exists before
  // the command runs. It is there but is no program, which is a different case from a missing
  // file.
  dialog_->answer_open_with(platform::OpenFileChoice{fs::path(dir_.path() / "notes.txt")});
  write_entry(dir_.path() / "notes.txt", "text");
  EXPECT_EQ(code_of(run(add(std::nullopt))), "desktop_invalid_executable");
  const auto editor = program("editor");
  dialog_->answer_open_with(platform::OpenFileChoice{fs::path(editor)});
  auto id = run(add("   "));  // a blank path counts as none
  ASSERT_TRUE(id) << id.error().text();
  // The prefix app: and 36 more characters.
  EXPECT_EQ(id->get<std::string>().size(), 40u);
  EXPECT_TRUE(id->get<std::string>().starts_with("app:"));
  EXPECT_EQ(one("SELECT id||'|'||name||'|'||category||'|'||executable_path FROM navigation_desktop_apps"),
            id->get<std::string>() + "|编辑器|工具|" + editor);
  // The cancelled and refused attempts sent nothing; only the successful add did.
  EXPECT_EQ(library_events(), 1u);
  // The dialog works on the UI thread; the command waited elsewhere.
  dialog_->failures().fail_once("open_file_dialog", "open_dialog_failed");
  EXPECT_EQ(code_of(run(add(std::nullopt, "另一个"))), "open_dialog_failed");
}

TEST_F(DesktopApps, ProgramsTheLauncherListsAlreadyAreRefusedInAnyCase) {
  const auto cursor = write_program(dir_.path() / "Bin/cursor").string();
  const auto browser = program("browser");
  {
    // The block ends the lock on the shared connection before the command, which is given the same
    // state, runs.
    auto db = tools_->connection.lock();
    ASSERT_TRUE(desktop_programs::save_desktop_tool_path(***db, "cursor", cursor, 1));
    SQLite::Statement insert(***db, "INSERT INTO detected_browser_apps VALUES('browser:1','B',?)");
    std::string upper = browser;
    // The cast matters because toupper is undefined for negative char values, which bytes outside
    // ASCII can be.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    insert.bind(1, upper);
    insert.exec();
  }
  EXPECT_EQ(code_of(run(add(cursor))), "desktop_already_added");
  EXPECT_EQ(code_of(run(add(browser))), "desktop_already_added");
  const auto editor = program("editor");
  const auto id = added(editor);
  {
    auto db = file();
    // Stores the program's own path in upper case, so the next add can only be refused if case is
    // ignored. Its different name shows that the path decides.
    db.exec("UPDATE navigation_desktop_apps SET executable_path=upper(executable_path)");
  }
  EXPECT_EQ(code_of(run(add(editor, "再来"))), "desktop_already_added");
  // Relinking to its own path is no clash.
  {
    auto db = file();
    SQLite::Statement restore(db, "UPDATE navigation_desktop_apps SET executable_path=?");
    restore.bind(1, editor);
    restore.exec();
  }
  EXPECT_EQ(code_of(run(act("relink", id, editor))), "");
  // Relinking is checked against the launcher's programs just as adding is.
  EXPECT_EQ(code_of(run(act("relink", id, cursor))), "desktop_already_added");
}

TEST_F(DesktopApps, EditRelinkAndDeleteNeedAnApplicationOfTheNamespace) {
  const auto editor = program("editor");
  const auto viewer = program("viewer");
  const auto id = added(editor);
  // Three kinds of id for each action: a launcher tool, an unknown application and none at all.
  // The code is the same for all nine, although the path sent along is valid.
  for (const std::string action : {"edit", "relink", "delete"}) {
    for (const std::optional<std::string>& other :
         {std::optional<std::string>("cursor"), std::optional<std::string>("app:nope"),
          std::optional<std::string>()})
      EXPECT_EQ(code_of(run(act(action, other, viewer))), "tool_not_found") << action;
  }
  EXPECT_EQ(code_of(run(act("edit", id))), "");
  EXPECT_EQ(one("SELECT name||'|'||category FROM navigation_desktop_apps"), "新名|新类");
  EXPECT_EQ(code_of(run(act("relink", id, viewer))), "");
  EXPECT_EQ(one("SELECT executable_path FROM navigation_desktop_apps"), viewer);
  {
    auto db = file();
    // The favourite is stored for the guest, since nobody has signed in, and must disappear
    // together with its application.
    SQLite::Statement favourite(
        db, "INSERT INTO navigation_preferences(namespace,tool_id,favorite) VALUES('guest',?,1)");
    favourite.bind(1, id);
    favourite.exec();
  }
  EXPECT_EQ(code_of(run(act("delete", id))), "");
  EXPECT_EQ(one("SELECT count(*) FROM navigation_desktop_apps"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM navigation_preferences WHERE tool_id LIKE 'app:%'"), "0");
  // One event each for the add, the edit, the relink and the delete; the nine refused requests
  // sent none.
  EXPECT_EQ(library_events(), 4u);
}

TEST_F(DesktopApps, AHundredApplicationsAreTheLimit) {
  const auto editor = program("editor");
  {
    auto db = file();
    // The rows are inserted directly, which avoids creating a hundred programs.
    SQLite::Statement insert(db, "INSERT INTO navigation_desktop_apps VALUES('guest',?,'n','c',?)");
    for (int i = 0; i < 100; ++i) {
      insert.bind(1, "app:" + std::to_string(i));
      // The first row holds the path of a real program, so adding that one breaks two rules at
      // once. The answer below shows that the limit is reported before the duplicate.
      insert.bind(2, i == 0 ? editor : "/p/" + std::to_string(i));
      insert.exec();
      // SQLite needs the statement reset before new values can be bound.
      insert.reset();
    }
  }
  EXPECT_EQ(code_of(run(add(program("viewer")))), "desktop_limit_reached");
  EXPECT_EQ(code_of(run(add(editor))), "desktop_limit_reached");
}

TEST_F(DesktopApps, PathsAndCandidatesAreCheckedBeforeAnythingIsWritten) {
  EXPECT_EQ(code_of(run(add(std::string(32769, 'a')))), "desktop_invalid_executable");
  // The escape ends before the x, which is no hex digit, so the path contains the control
  // character 0x01.
  EXPECT_EQ(code_of(run(add("/bin/\x01x"))), "desktop_invalid_executable");
  EXPECT_EQ(code_of(run(add("relative/program"))), "desktop_invalid_executable");
  // An absolute path to nothing has a code of its own, apart from malformed ones.
  EXPECT_EQ(code_of(run(add((dir_.path() / "missing").string()))), "desktop_missing_executable");

  // Sends only a candidate id and no path, with the generation current at the time of the call.
  auto by_candidate = [&](std::string candidate) {
    auto request = add(std::nullopt);
    request.candidate_id = std::move(candidate);
    return run(request);
  };
  EXPECT_EQ(code_of(by_candidate("never-offered")), "desktop_candidate_expired");
  program("editor");
  // The entry names a bare command, which the scan resolves in the bin directory it is given
  // below.
  write_entry(dir_.path() / "apps/editor.desktop", "Type=Application\nName=Editor\nExec=editor\n");
  // The scan is passed in as a function, so discovery sees only the temporary directories and not
  // the programs of the machine.
  DiscoveryContext discovery{
      *navigation_, *tools_, *account_, [this] {
        return scan_start_menu_shortcuts({{dir_.path() / "apps", 5}}, (dir_.path() / "bin").string());
      }};
  auto candidates = run_desktop_discovery(discovery, account_->generation());
  ASSERT_TRUE(candidates);
  ASSERT_EQ(candidates->size(), 1u);
  EXPECT_EQ(code_of(by_candidate("never-offered")), "desktop_candidate_expired");
  // A candidate of the guest's run, after a sign-in, belongs to no one now.
  sign_in();
  // The request carries the new generation, so it is the candidate that is out of date and not the
  // request.
  EXPECT_EQ(code_of(by_candidate((*candidates)[0].id)), "navigation_identity_changed");
  // The same context works again because it refers to the account state, which now holds the
  // signed-in user.
  candidates = run_desktop_discovery(discovery, account_->generation());
  ASSERT_TRUE(candidates);
  auto id = by_candidate((*candidates)[0].id);
  ASSERT_TRUE(id) << id.error().text();
  // The application belongs to the user who signed in, and the guest gets no row.
  EXPECT_EQ(one("SELECT count(*) FROM navigation_desktop_apps WHERE namespace<>'guest'"), "1");
  EXPECT_EQ(one("SELECT count(*) FROM navigation_desktop_apps WHERE namespace='guest'"), "0");
  // No candidate request fell back to the dialog, although none of them had a path.
  EXPECT_TRUE(dialog_->open_requests().empty());
}

TEST_F(DesktopApps, OtherWindowsStaleGenerationsAndPendingAccountsAreRefused) {
  const auto editor = program("editor");
  EXPECT_EQ(code_of(manage_desktop_navigation(context("pet"), add(editor))), "navigation_window_denied");
  auto stale = add(editor);
  // A generation ahead of the current one is refused as well; the two have to be equal.
  stale.generation += 1;
  EXPECT_EQ(code_of(run(stale)), "navigation_identity_changed");
  const auto user = service().add_account({0, "lin", "secret-pass", "lin", std::nullopt});
  // Unlike sign_in, this stores a session without the user and does not advance the generation.
  // The account is then neither guest nor verified, and no namespace can be chosen for the row.
  store_session(*account_, service().issue_token(user));
  EXPECT_EQ(code_of(run(add(editor))), "navigation_identity_changed");
  EXPECT_EQ(one("SELECT count(*) FROM navigation_desktop_apps"), "0");
}

}  // namespace
}  // namespace tavolet::navigation
