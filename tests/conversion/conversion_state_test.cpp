// The job slot: the input and target checks, claims, cancels, the status, opening results and the catalogue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "conversion/catalog.h"
#include "conversion/conversion_state.h"
#include "conversion/file_selection.h"
#include "conversion/tests_catalog.h"
#include "conversion_fixture.h"

namespace tavolet::conversion {
namespace {

using namespace testing;

// Folds success and failure into one string, so a table can hold "ok" beside the error codes and
// compare both in the same way.
std::string code_of(const core::Status& status) { return status ? "ok" : status.error().text(); }

// Each case builds a list of paths and expects the code of the first path that fails. The count is
// part of the check too: an empty list and a list of 101 share one code.
TEST(ConversionInputs, AreCheckedInOrderAndEachPathInTurn) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "a.png";
  write_bytes(file, "x");
  const fs::path folder = dir.path() / "folder";
  fs::create_directories(folder);
  // A sparse file of exactly 4 GiB passes, one byte more does not.
  const fs::path exact = dir.path() / "exact.bin";
  const fs::path over = dir.path() / "over.bin";
  // 4,294,967,296 is 2^32. A size cut to 32 bits would read 0 for the first file and 1 for the
  // second, and both would pass; the pair around the limit shows that the full size is compared.
  for (auto [path, size] : {std::pair{exact, 4'294'967'296LL}, std::pair{over, 4'294'967'297LL}}) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so on a file system with sparse files the two cases
    // take almost no disk space.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  fs::create_symlink(file, dir.path() / "link-to-file");
  fs::create_symlink(folder, dir.path() / "link-to-folder");
  // The target is never created: the link itself exists, but following it finds nothing, which
  // must answer as a missing file and not as an invalid one.
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  // The same file repeated. The limit counts entries, not different files, and duplicates are
  // accepted.
  const Paths hundred(100, file);
  const Paths hundred_one(101, file);

  struct Case {
    std::string name;
    Paths paths;
    std::string code;
  };
  // The last case fixes the order: the missing file stands before the folder, so its code must
  // win. Had the check gone on or started from the end, the folder would have answered
  // conversion_input_invalid.
  const std::vector<Case> cases = {
      {"no paths", {}, "conversion_too_many_files"},
      {"100 paths", hundred, "ok"},
      {"101 paths", hundred_one, "conversion_too_many_files"},
      {"a regular file", {file}, "ok"},
      {"a relative path", {"a.png"}, "conversion_input_invalid"},
      {"a folder", {folder}, "conversion_input_invalid"},
      {"a device", {"/dev/null"}, "conversion_input_invalid"},
      {"a missing file", {dir.path() / "missing.png"}, "conversion_file_missing"},
      {"exactly 4 GiB", {exact}, "ok"},
      {"4 GiB and a byte", {over}, "conversion_input_invalid"},
      {"a link to a file", {dir.path() / "link-to-file"}, "ok"},
      {"a link to a folder", {dir.path() / "link-to-folder"}, "conversion_input_invalid"},
      {"a link whose target is gone", {dir.path() / "dangling"}, "conversion_file_missing"},
      {"the first failure ends the check", {file, dir.path() / "missing.png", folder}, "conversion_file_missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(validate_conversion_inputs(c.paths)), c.code) << c.name;
}

// The length limit is 24 characters: 24 letters pass and 25 fail. An empty target is refused,
// while leading underscores are allowed, which "__inspect" depends on.
TEST(ConversionTargets, AreShortWordsOfLettersDigitsAndUnderscores) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"png", "ok"},
      {"__inspect", "ok"},
      {std::string(24, 'a'), "ok"},
      {std::string(25, 'a'), "conversion_target_invalid"},
      {"", "conversion_target_invalid"},
      {"web-p", "conversion_target_invalid"},
      {"p n g", "conversion_target_invalid"},
  };
  for (const auto& [target, code] : cases) EXPECT_EQ(code_of(validate_conversion_target(target)), code) << target;
}

// Covers both reasons for refusal and their order. With the slot claimed, a start without files
// answers busy and not conversion_no_files, so the slot is looked at before the selection.
TEST(ConversionStart, RefusesWhileBusyAndWithoutFilesAndLeavesTheSlotAsItWas) {
  StateFixture f;
  Recorder recorder;
  // Without a selection: refused, and the slot stays idle.
  EXPECT_EQ(code_of(start_file_conversion(f.state, std::nullopt, "png", false, recorder.channel())),
            "conversion_no_files");
  EXPECT_FALSE(is_conversion_busy(*f.state.job));
  // A claimed slot refuses a start, with or without files, and keeps its status.
  ASSERT_TRUE(claim_conversion_job(*f.state.job).has_value());
  // Publishing also stores the message as last_status. That gives the refused calls below
  // something they could overwrite, and the test something to compare afterwards.
  publish_conversion_status(*f.state.job, recorder.channel(), json{{"kind", "starting"}});
  const fs::path file = f.dir.path() / "a.png";
  write_bytes(file, "x");
  EXPECT_EQ(code_of(start_file_conversion(f.state, Paths{file}, "png", false, recorder.channel())), "conversion_busy");
  EXPECT_EQ(code_of(start_file_conversion(f.state, std::nullopt, "png", false, recorder.channel())),
            "conversion_busy");
  // Staging obeys the same rule as starting: a running job's selection cannot be replaced, so
  // selected_files must still be empty below.
  EXPECT_EQ(code_of(stage_conversion_selection(*f.state.job, Paths{file})), "conversion_busy");
  // The guard is a temporary that ends with this statement, so the next one can take the lock
  // again.
  EXPECT_EQ((*f.state.job->lock())->last_status, (json{{"kind", "starting"}}));
  EXPECT_TRUE((*f.state.job->lock())->selected_files.empty());
  EXPECT_TRUE(is_conversion_busy(*f.state.job));
  // Gives the claim back without an error code. A claim that is never finished would leave the
  // slot busy for later starts.
  finish_conversion_job(*f.state.job, recorder.channel(), std::nullopt);
  EXPECT_FALSE(is_conversion_busy(*f.state.job));
}

// A cancel with nothing to cancel is not an error. It must leave no trace either: a flag still
// raised at the next claim would end that run as cancelled.
TEST(ConversionCancel, WhileIdleSucceedsAndNeverReachesTheNextRun) {
  StateFixture f;
  EXPECT_EQ(code_of(cancel_conversion_job(*f.state.job)), "ok");
  auto claim = claim_conversion_job(*f.state.job);
  ASSERT_TRUE(claim.has_value());
  EXPECT_FALSE(claim->cancel->load());
}

// A run's thread whose body throws (memory the machine cannot give, any other type) ends alone: the
// program goes on, and the threads after it start and run.
TEST(ConversionThreads, AnExceptionEndsOnlyItsOwnThread) {
  auto threads = std::make_shared<RunThreads>();
  // Captured by reference and declared after the threads, so it would be destroyed before them.
  // The explicit reset below joins them while the counter still exists and before it is read.
  std::atomic<int> ran{0};
  ASSERT_TRUE(threads->start([&] {
    ++ran;
    throw std::bad_alloc();
  }));
  ASSERT_TRUE(threads->start([&] {
    ++ran;
    // An int does not derive from std::exception, so a handler for that type alone would miss it
    // and the program would terminate.
    throw 7;
  }));
  ASSERT_TRUE(threads->start([&] { ++ran; }));
  threads.reset();  // joins all three
  EXPECT_EQ(ran.load(), 3);
}

TEST(ConversionStatus, ListsTheComponentsTheStagedFilesAndTheLastStatus) {
  StateFixture f;
  const fs::path file = f.dir.path() / "report.PDF";
  write_bytes(file, "x");
  // Staging writes a status of its own, of kind "selection", which is what "last" returns below.
  // The name keeps its capitals.
  ASSERT_EQ(code_of(stage_conversion_selection(*f.state.job, Paths{file})), "ok");
  install_scripted_core(f.state.root);
  auto status = get_conversion_status(f.state, false);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ((*status)["files"], (json::array({json{{"name", "report.PDF"}, {"path", file.string()}}})));
  EXPECT_EQ((*status)["last"], (json{{"advanced", true}, {"kind", "selection"}}));
  EXPECT_EQ((*status)["busy"], false);
  EXPECT_EQ((*status)["gestureEnabled"], false);
  ASSERT_EQ((*status)["components"].size(), 2u);
  // The components come in catalogue order, and the scripted core is the one installed here. Its
  // installedBytes is taken from the worker script's size, so editing the script does not break
  // the test.
  EXPECT_EQ((*status)["components"][0],
            (json{{"id", "core"}, {"name", "高级转换核心"}, {"version", "1.11.0-1"}, {"installed", true},
                  {"downloadBytes", 1000}, {"installedBytes", kScriptedWorker.size()}}));
  EXPECT_EQ((*status)["components"][1]["installed"], false);
}

// is_conversion_busy returns a plain bool and cannot carry the error, so it answers true for a
// broken lock; the other two calls return the code.
TEST(ConversionStatus, ALockThatBrokeAnswersStateUnavailableAndCountsAsBusy) {
  StateFixture f;
  try {
    // The guard must still be held when the exception leaves the block: its release during
    // unwinding is what marks the lock as broken.
    auto guard = f.state.job->lock();
    throw std::runtime_error("a thread failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(get_conversion_status(f.state, true).error().text(), "conversion_state_unavailable");
  EXPECT_TRUE(is_conversion_busy(*f.state.job));
  EXPECT_EQ(code_of(cancel_conversion_job(*f.state.job)), "conversion_state_unavailable");
}

// The index runs through the outputs of all files as one list: 0 is a.jpg, 1 is b.jpg, 2 is the
// number 5 and 3 is past the end. The entry without outputs takes no index. A status of kind
// "error" can still have results to open.
TEST(ConversionResults, OpenTheNthOutputOfTheFlatListOrAnswerResultMissing) {
  StateFixture f;
  const fs::path first = f.dir.path() / "a.jpg";
  const fs::path second = f.dir.path() / "b.jpg";
  write_bytes(first, "1");
  write_bytes(second, "2");
  {
    auto guard = f.state.job->lock();
    (*guard)->last_status = json{{"kind", "error"},
                                 {"code", "conversion_image_unsupported"},
                                 {"files", json::array({json{{"outputs", json::array({first.string()})}},
                                                        json{{"noOutputs", true}},
                                                        json{{"outputs", json::array({second.string(), 5})}}})}};
  }
  EXPECT_EQ(code_of(open_conversion_result(f.state, 1)), "ok");
  EXPECT_EQ(f.opener->opened(), (std::vector<std::string>{"reveal_path " + second.string()}));
  EXPECT_EQ(code_of(open_conversion_result(f.state, 2)), "conversion_result_missing");  // not a text
  EXPECT_EQ(code_of(open_conversion_result(f.state, 3)), "conversion_result_missing");  // past the last
  // The status goes on listing the file, so the answer has to come from the disk and not from the
  // list alone.
  fs::remove(first);
  EXPECT_EQ(code_of(open_conversion_result(f.state, 0)), "conversion_result_missing");  // gone
  write_bytes(first, "1");
  // The file is back, so the failure comes from the opener alone. Its own code is not passed on;
  // the caller gets conversion_result_missing.
  f.opener->failures().fail("reveal_path", "xdg_open_failed");
  EXPECT_EQ(code_of(open_conversion_result(f.state, 0)), "conversion_result_missing");
  (*f.state.job->lock())->last_status = nullptr;
  EXPECT_EQ(code_of(open_conversion_result(f.state, 0)), "conversion_result_missing");
}

TEST(ComponentInstallation, NeedsTheReceiptAndEveryListedFile) {
  test_support::TempDir dir;
  auto catalog = parse_conversion_catalog(scripted_catalog_text());
  ASSERT_TRUE(catalog.has_value());
  const Component& core_component = (*catalog)[0];
  EXPECT_FALSE(is_component_installed(dir.path(), core_component));
  write_bytes(dir.path() / kWorkerPath, "any bytes: sizes and digests are not checked here");
  EXPECT_FALSE(is_component_installed(dir.path(), core_component));  // no receipt
  write_bytes(dir.path() / "component-receipts/conversion-core.json", "{}");
  EXPECT_TRUE(is_component_installed(dir.path(), core_component));
  fs::remove(dir.path() / kWorkerPath);
  // The receipt is still in place, so the refusal rests on what stands at the worker's path.
  fs::create_directories(dir.path() / kWorkerPath);
  EXPECT_FALSE(is_component_installed(dir.path(), core_component));  // a folder is not a file
}

TEST(ConversionCatalog, ReadsComponentsStrictlyAndIgnoresUnknownKeys) {
  const std::string good = scripted_catalog_text();
  auto parsed = parse_conversion_catalog(good);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)[1].layer.id, "conversion-pandoc");
  json with_extra = json::parse(good);
  with_extra[0]["homepage"] = "https://example.test";
  EXPECT_TRUE(parse_conversion_catalog(with_extra.dump()).has_value());

  json without_version = json::parse(good);
  without_version[1].erase("version");
  json mistyped = json::parse(good);
  mistyped[0]["name"] = 5;
  // The first two texts are the valid catalogue with one change each. The duplicated key has to be
  // written by hand, because a json object holds each key once and could not produce it.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"a component without version", without_version.dump()},
      {"a mistyped name", mistyped.dump()},
      {"text after the closing bracket", good + " x"},
      {"a duplicated key", "[{\"id\":\"a\",\"id\":\"b\",\"name\":\"n\",\"version\":\"v\",\"layer\":{}}]"},
      {"not an array", "{}"},
  };
  for (const auto& [name, text] : bad) {
    // The cell is asked twice because it keeps its result: a failed parse must give the same error
    // on later calls.
    CatalogCell cell(text);
    EXPECT_EQ(cell.get().error().text(), "conversion_catalog_invalid") << name;
    EXPECT_EQ(cell.get().error().text(), "conversion_catalog_invalid") << name << " (kept)";
  }
  // White space after the closing bracket is accepted, unlike the " x" above.
  EXPECT_TRUE(parse_conversion_catalog(good + " \n").has_value());
}

// The requested ids act as a filter on the catalogue: their order and repeats have no effect, and
// an id that matches nothing, here through its capital letter, is dropped without an error.
TEST(ConversionCatalog, SelectionFollowsTheCatalogueOrderAndTakesEachComponentOnce) {
  auto catalog = parse_conversion_catalog(scripted_catalog_text());
  ASSERT_TRUE(catalog.has_value());
  auto ids = [](const Catalog& c) {
    std::vector<std::string> out;
    for (const auto& component : c) out.push_back(component.id);
    return out;
  };
  EXPECT_EQ(ids(select_catalog_components(*catalog, std::vector<std::string>{"pandoc", "core"})),
            (std::vector<std::string>{"core", "pandoc"}));
  EXPECT_EQ(ids(select_catalog_components(*catalog, std::vector<std::string>{"core", "core"})),
            (std::vector<std::string>{"core"}));
  EXPECT_TRUE(select_catalog_components(*catalog, std::vector<std::string>{"Core"}).empty());
}

TEST(ConversionPaths, IllFormedBytesBecomeReplacementCharacters) {
  // The byte FF never occurs in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literals are
  // split because "b" is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(path_text(fs::path("/tmp/a\xff" "b.png")), "/tmp/a\xEF\xBF\xBD" "b.png");
  EXPECT_EQ(path_text(fs::path("/tmp/\xe6\x95\xb0.png")), "/tmp/\xe6\x95\xb0.png");
  // The root has no last component, so its name is empty.
  EXPECT_EQ(selection_json(Paths{"/"})[0]["name"], "");
}

}  // namespace
}  // namespace tavolet::conversion

namespace tavolet::conversion {
namespace {

using namespace testing;

// Keeps the page's fixture in step with the commands: their real answers are compared by shape,
// since paths and other values differ from run to run.
TEST(ConversionPageFixture, HasTheShapesTheRealCommandsAnswer) {
  const json fixture = json::parse(read_bytes(TAVOLET_PAGE_FIXTURE));
  StateFixture f;
  const fs::path photo = f.dir.path() / "photo.png";
  const fs::path logo = f.dir.path() / "logo.png";
  // Real images, because this test runs the conversion to its end; a placeholder byte is enough
  // where the paths alone are checked.
  write_bytes(photo, png_bytes(flat_image(2, 2, 3, 8, 7)));
  write_bytes(logo, png_bytes(flat_image(2, 2, 3, 8, 9)));

  auto status = get_conversion_status(f.state, true);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(shape_of(fixture["status"]["components"]), shape_of((*status)["components"]));
  json without_lists = *status;
  json fixture_status = fixture["status"];
  // The components were compared above, so they are removed from both copies. The loop goes over
  // pointers because elements of an initializer list are constant copies.
  for (json* value : {&without_lists, &fixture_status}) value->erase("components");
  EXPECT_EQ(shape_of(fixture_status), shape_of(without_lists));

  auto selection = select_conversion_files(f.state, std::vector<std::string>{photo.string(), logo.string()}, {});
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(shape_of(fixture["selection"]), shape_of(*selection));

  Recorder recorder;
  // No paths are passed: the run takes the files that the selection above staged.
  ASSERT_TRUE(start_file_conversion(f.state, std::nullopt, "jpg", false, recorder.channel()));
  // The messages come from the run's thread, so they are read after the slot is idle. The exact
  // count below then fixes which index holds which message.
  ASSERT_TRUE(wait_idle(*f.state.job));
  const auto messages = recorder.messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(shape_of(fixture["progress"]), shape_of(messages[1]));
  EXPECT_EQ(shape_of(fixture["complete"]), shape_of(messages[3]));
  EXPECT_EQ(messages[3]["files"].size(), fixture["complete"]["files"].size());

  // The error status as a run ends it.
  ASSERT_TRUE(claim_conversion_job(*f.state.job).has_value());
  (*f.state.job->lock())->last_status = nullptr;
  // The finished run's status was cleared first, so its files cannot enter the error message. That
  // message can therefore be compared by value and not just by shape.
  finish_conversion_job(*f.state.job, recorder.channel(), std::string("conversion_cancelled"));
  EXPECT_EQ(recorder.messages().back(), fixture["error"]);
}

}  // namespace
}  // namespace tavolet::conversion
