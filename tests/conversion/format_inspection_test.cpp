// The format cache: keys by extension, one worker run per key and period, intersections of cached lists,
// set keys for mixed requests, failures that store nothing, and the signature the components move.
#include <fstream>
#include <thread>

#include "conversion/format_inspection.h"
#include "conversion/tests_catalog.h"
#include "conversion_fixture.h"

namespace tavolet::conversion {
namespace {

using namespace testing;

TEST(FormatExtensionKey, DependsOnTheNameAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/A.PDF", "pdf"},          {"/a/x.tar.gz", "tar.gz"}, {"/a/.tar.gz", "gz"},
      {"/a/Book.KEPUB.EPUB", "kepub.epub"}, {"/a/README", ""}, {"/a/.profile", ""},
      {"/a/..", ""},                {"/a/b.TAR.Z", "tar.z"},   {"/a/song.Mp3", "mp3"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(format_extension_key(path), key) << path;
  EXPECT_EQ(format_set_key({"docx", "pdf"}), R"(["docx","pdf"])");
}

class FormatInspection : public ::testing::Test {
 protected:
  void SetUp() override { install_scripted_core(fx_.state.root); }
  fs::path file(const std::string& name) {
    const auto path = fx_.dir.path() / "files" / name;
    write_bytes(path, "x");
    return path;
  }
  // The requests the worker saw, one a line.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(fx_.state.root / "log" / "inspections");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  core::Result<json> inspect(const Paths& files) {
    return inspect_conversion_formats(fx_.state, files, std::make_shared<std::atomic<bool>>(false));
  }
  static json ids(const json& formats) {
    json out = json::array();
    for (const auto& f : formats) out.push_back(f["id"]);
    return out;
  }
  StateFixture fx_;
};

TEST_F(FormatInspection, AsksTheWorkerOncePerKeyWithTheGroupsLastFile) {
  const auto upper = file("A.PDF");
  const auto lower = file("b.pdf");
  auto first = inspect({upper, lower});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(ids(*first), json({"docx", "png"}));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0]["command"], "inspect");
  EXPECT_EQ(requests()[0]["files"].size(), 1u);
  EXPECT_NE(requests()[0].dump().find("b.pdf"), std::string::npos);
  EXPECT_EQ(*inspect({upper}), *first);
  EXPECT_EQ(requests().size(), 1u) << "answered from the cache";

  // A new five-minute period empties the cache.
  fx_.clock->advance(kFormatCachePeriod);
  ASSERT_TRUE(inspect({upper}));
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(FormatInspection, MixedRequestsIntersectCachedListsOrAskForTheSet) {
  const auto docx = file("a.docx");
  const auto pdf = file("b.pdf");
  const auto txt = file("c.txt");
  ASSERT_TRUE(inspect({docx}));
  ASSERT_TRUE(inspect({pdf}));
  auto both = inspect({pdf, docx});
  ASSERT_TRUE(both);
  EXPECT_EQ(ids(*both), json({"png"}));  // in the order of the "docx" list, the first key
  EXPECT_EQ(requests().size(), 2u);

  // "txt" is not cached: the worker is asked once for all files, and the set key keeps its answer.
  auto mixed = inspect({txt, docx, txt});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(ids(*mixed), json({"zip"}));
  ASSERT_EQ(requests().size(), 3u);
  EXPECT_EQ(requests()[2]["files"].size(), 3u);
  EXPECT_EQ(*inspect({docx, txt}), *mixed);
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(FormatInspection, AFailedInspectionStoresNothing) {
  const auto odd = file("x.fail");
  for (int i = 0; i < 2; ++i) {
    auto outcome = inspect({odd});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code(), "conversion_format_inspection_failed");
  }
  EXPECT_EQ(requests().size(), 2u) << "asked again after a failure";

  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto cancelled = inspect_conversion_formats(fx_.state, {file("a.docx")}, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), "conversion_cancelled");
  auto missing = inspect({fx_.dir.path() / "gone.pdf"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "conversion_file_missing");
}

TEST_F(FormatInspection, TheSignatureMovesWithAProgramAndTheReceipt) {
  const auto before = conversion_components_signature(fx_.state);
  ASSERT_TRUE(before);
  EXPECT_EQ(conversion_components_signature(fx_.state).value(), *before);
  // A program under "bin/" grows by a byte.
  std::ofstream(fx_.state.root / kWorkerPath, std::ios::app) << "\n";
  const auto grown = conversion_components_signature(fx_.state).value();
  EXPECT_NE(grown, *before);
  fs::remove(fx_.state.root / "component-receipts/conversion-pandoc.json");
  write_bytes(fx_.state.root / "component-receipts/conversion-pandoc.json", "{}");
  EXPECT_NE(conversion_components_signature(fx_.state).value(), grown);
  EXPECT_TRUE(is_core_component_installed(fx_.state));
}

TEST_F(FormatInspection, TheWarmUpAnswersTheUsualExtensionsAheadAndRunsOnceAtATime) {
  RunThreads threads;
  const auto wait_warm = [&] {
    for (int i = 0; i < 3000 && fx_.state.format_cache->warming.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !fx_.state.format_cache->warming.load();
  };
  start_format_warmup(fx_.state, threads);
  start_format_warmup(fx_.state, threads);  // one runs: nothing more starts
  ASSERT_TRUE(wait_warm());
  EXPECT_EQ(requests().size(), 24u);
  ASSERT_TRUE(inspect({file("report.docx"), file("song.tar.gz")}));
  EXPECT_EQ(requests().size(), 24u) << "both answered from the warmed cache";

  // Without "core" it does nothing but clear its flag; a held job slot stops it before the first file.
  StateFixture bare;
  start_format_warmup(bare.state, threads);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 3000 && bare.state.format_cache->warming.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !bare.state.format_cache->warming.load();
  }());
  fx_.clock->advance(kFormatCachePeriod);
  ASSERT_TRUE(claim_conversion_job(*fx_.state.job));
  start_format_warmup(fx_.state, threads);
  ASSERT_TRUE(wait_warm());
  EXPECT_EQ(requests().size(), 24u);
}

}  // namespace
}  // namespace tavolet::conversion
