/*
 * Tests the model download at two levels over a scripted transport and a fake clock, without
 * network or real waiting. The first fixture makes single fetches into a memory sink and checks
 * the request sent, the bytes written and the retry flag of a failure. The second builds on it and
 * passes the same fetch to the engine, which retries, resumes, decompresses and verifies a
 * direction's files in a temporary folder. Replies are handed out in the order they were pushed,
 * whatever the address, so each test must queue them in the order the files are asked for.
 */
#include "translation/translation_download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "support/fake_translation_engine.h"
#include "support/scripted_transport.h"
#include "support/temp_dir.h"
#include "translation/local_translation.h"
#include "translation/translation_fixture.h"

namespace tavolet::translation {
namespace {

using test_support::ScriptedTransport;
using namespace translation::stand_ins;

// Both the mirror's origin and the prefix that check_url accepts, so a request built for another
// host would be refused before it reaches the transport.
constexpr const char* kOrigin = "https://models.test";

// Behaves like a download file that is cut at the write position: what lay behind it is gone after
// a write. With 1,000 old bytes, a seek to 0 and a write of "fresh" leave exactly 5. A test that
// fills bytes by hand must set position too, or the next write drops them.
struct MemorySink final : FetchSink {
  std::string bytes;
  std::size_t position = 0;
  // Records each seek, so a test can tell a restart at zero from a plain append.
  std::vector<std::uint64_t> seeks;
  bool write_all(std::span<const std::uint8_t> data) override {
    bytes.resize(position);
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    position = bytes.size();
    return true;
  }
  bool seek(std::uint64_t offset) override {
    seeks.push_back(offset);
    // Cuts the content to the offset, or pads it with zero bytes when the offset lies beyond the
    // end.
    bytes.resize(offset);
    position = offset;
    return true;
  }
};

// Content-Length matches the body unless a test leaves it out or overwrites it later; that is how
// the chunked, short and long answers are made.
ScriptedTransport::Reply reply(int status, std::string body, std::optional<std::string> content_range = {},
                               bool with_length = true) {
  ScriptedTransport::Reply r;
  r.status = status;
  if (with_length) r.headers.add("Content-Length", std::to_string(body.size()));
  if (content_range) r.headers.add("Content-Range", *content_range);
  // The body is moved last, since its size is read for the header above.
  r.chunks.push_back(std::move(body));
  return r;
}

class TranslationFetch : public ::testing::Test {
 protected:
  TranslationFetch() {
    transport = std::make_shared<ScriptedTransport>();
    clock = std::make_shared<core::FakeClock>();
    auto records = FakeTranslationEngine().parse_model_records(test_manifest());
    context.records = *records;
    context.client = transport;
    context.clock = clock;
    // The time budget of an install runs from here; tests spend it by advancing the clock.
    context.started_at = clock->now();
    context.service_origin = kOrigin;
    // Checks the prefix alone and returns an empty Url, so these tests cover the address asked for
    // but not how it is parsed.
    context.check_url = [](std::string_view url) -> core::Result<core::Url> {
      if (!url.starts_with(std::string(kOrigin) + "/models/"))
        return core::fail("model_download_source_invalid");
      return core::Url{};
    };
    // The first record's published address is the key by which the fetch finds the record. The
    // request itself goes to service_origin with the record's name.
    address = published_attachment_address(context.records.front());
  }
  // The sink and the progress list are shared by the fetches of one test, so a later fetch sees
  // what an earlier one left.
  FetchResult fetch(std::uint64_t offset) {
    return fetch_translation_model(
        context, address, offset, sink,
        [this](std::uint64_t so_far, std::uint64_t total) { progress.emplace_back(so_far, total); });
  }

  std::shared_ptr<ScriptedTransport> transport;
  std::shared_ptr<core::FakeClock> clock;
  TranslationFetchContext context;
  std::string address;
  MemorySink sink;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

TEST_F(TranslationFetch, AsksTheMirrorByRecordNameAndSendsARangeOnlyForAnOffsetAboveZero) {
  transport->push(reply(200, "abcdef"));
  auto whole = fetch(0);
  ASSERT_TRUE(whole) << whole.error().code;
  EXPECT_EQ(whole->total, 6u);
  EXPECT_FALSE(whole->resumed);
  EXPECT_EQ(sink.bytes, "abcdef");

  // Stands for 1,000 bytes held from an earlier attempt; bytes and position have to agree.
  sink.bytes = std::string(1000, 'a');
  sink.position = 1000;
  // The range gives first byte, last byte and full size: 1000 to 1003 are the 4 bytes of "tail",
  // and 1004 is the whole file.
  transport->push(reply(206, "tail", "bytes 1000-1003/1004"));
  auto resumed = fetch(1000);
  ASSERT_TRUE(resumed) << resumed.error().code;
  EXPECT_TRUE(resumed->resumed);
  EXPECT_EQ(resumed->total, 1004u);
  EXPECT_EQ(sink.bytes.substr(1000), "tail");
  // Progress counts the bytes already held, 1000 + 4, so it does not fall back to zero on a
  // resume.
  EXPECT_EQ(progress.back().first, 1004u);
  EXPECT_EQ(progress.back().second, 1004u);

  const auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url,
            std::string(kOrigin) + "/models/translation/firefox-v3-20261008/lex.50.50.enzh.s2t.bin.zst");
  EXPECT_FALSE(requests[0].headers.get("Range"));
  EXPECT_EQ(requests[1].headers.get("Range"), "bytes=1000-");
}

// A server may ignore the Range header and send everything with status 200. Appending that to the
// 1,000 held bytes would corrupt the file, so the fetch seeks to 0 first and reports resumed as
// false.
TEST_F(TranslationFetch, AWholeAnswerToARangedRequestRestartsTheFileAtZero) {
  sink.bytes = std::string(1000, 'o');
  sink.position = 1000;
  transport->push(reply(200, "fresh"));
  auto result = fetch(1000);
  ASSERT_TRUE(result) << result.error().code;
  EXPECT_FALSE(result->resumed);
  EXPECT_EQ(result->total, 5u);
  EXPECT_EQ(sink.seeks, std::vector<std::uint64_t>{0});
  EXPECT_EQ(sink.bytes, "fresh");
}

TEST_F(TranslationFetch, RefusesAnswersByTheirSizeAndRangeWithTheRightRetryFlag) {
  struct Case {
    const char* what;
    ScriptedTransport::Reply reply;
    std::uint64_t offset;
    const char* code;
    bool retryable;
  };
  // Three bytes against an announced four look like a broken connection, so that failure may be
  // retried. Five against four contradict the header, and that one is final.
  auto short_body = reply(200, "abc");
  short_body.headers.set("Content-Length", "4");
  auto long_body = reply(200, "abcde");
  long_body.headers.set("Content-Length", "4");
  std::vector<Case> cases;
  // The answer starts at 999 although 1000 was asked for; appending it would store one byte twice.
  cases.push_back({"another start", reply(206, "tail", "bytes 999-1002/1003"), 1000,
                   "local_translation_download_range_invalid", false});
  cases.push_back(
      {"no content-range", reply(206, "tail"), 1000, "local_translation_download_range_invalid", false});
  // Without a length there is no total to check the body against, so the answer is refused even
  // though its status is 200.
  cases.push_back({"chunked", reply(200, "abc", std::nullopt, false), 0,
                   "local_translation_download_size_invalid", false});
  // The header agrees with the body here, but a size of zero is refused all the same.
  cases.push_back({"empty", reply(200, ""), 0, "local_translation_download_size_invalid", false});
  cases.push_back({"one byte short", short_body, 0, "local_translation_download_failed", true});
  cases.push_back({"one byte long", long_body, 0, "local_translation_download_size_invalid", false});
  // Of the statuses tried here, 429 and 503 may pass with time and are retryable; 404 is final. A
  // 302 is not followed but treated as a final failure.
  cases.push_back({"404", reply(404, "no"), 0, "local_translation_download_failed", false});
  cases.push_back({"429", reply(429, "slow"), 0, "local_translation_download_failed", true});
  cases.push_back({"503", reply(503, "busy"), 0, "local_translation_download_failed", true});
  cases.push_back({"302", reply(302, ""), 0, "local_translation_download_failed", false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One reply per case and one request per case: a case that failed before its request would
    // leave its reply to the next one.
    transport->push(std::move(c.reply));
    auto result = fetch(c.offset);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().retryable, c.retryable);
  }
}

TEST_F(TranslationFetch, ASpentBudgetOrAnUnknownAddressFailsWithoutARequest) {
  // The budget is 900 seconds, so this is one second past it.
  clock->advance(std::chrono::seconds(901));
  auto late = fetch(0);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "local_translation_install_timeout");
  EXPECT_FALSE(late.error().retryable);

  // The clock is still past the budget, so this error also shows that the address is looked up
  // before the time is checked.
  address = "https://elsewhere.test/file.zst";
  auto unknown = fetch(0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "local_translation_model_source_invalid");
  EXPECT_TRUE(transport->requests().empty());
}

TEST_F(TranslationFetch, TheRequestTimeOutIsTheRestOfTheBudgetAtMostTenMinutes) {
  transport->push(reply(200, "a"));
  transport->push(reply(200, "a"));
  ASSERT_TRUE(fetch(0));
  clock->advance(std::chrono::seconds(500));
  ASSERT_TRUE(fetch(0));
  const auto requests = transport->requests();
  // At the start 900 seconds are left, which the cap cuts to 600. After 500 seconds 400 are left,
  // below the cap, so the rest of the budget applies.
  EXPECT_EQ(requests[0].total_timeout, std::chrono::milliseconds(600'000));
  EXPECT_EQ(requests[1].total_timeout, std::chrono::milliseconds(400'000));
}

// ---- The pair files: retries, verification, and the two download-file rules ----

class PairFiles : public TranslationFetch {
 protected:
  PairFiles() {
    config.models_folder = folder.path();
    // Notes the delay and moves the fake clock instead of sleeping, so waits cost no real time but
    // still use up the budget.
    config.wait_between_attempts = [this](std::chrono::milliseconds delay) {
      waits.push_back(delay);
      clock->advance(delay);
    };
    // Uses the fixture's context at the time of the call, so the engine's downloads run through
    // the real fetch and the scripted transport.
    fetch_op = [this](const std::string& a, std::uint64_t offset, FetchSink& s, const FetchProgress& p) {
      return fetch_translation_model(context, a, offset, s, p);
    };
  }
  // The replies for every file of English to Chinese, in the order the engine asks for them.
  void serve_english_to_chinese() {
    for (const auto* name : {"model.enzh.intgemm.alphas.bin", "srcvocab.enzh.spm", "trgvocab.enzh.spm",
                             "lex.50.50.enzh.s2t.bin"})
      for (const auto& file : stand_in_files())
        if (file.name == name) transport->push(reply(200, file.compressed()));
  }
  std::filesystem::path pair() const { return folder.path() / "en-zh-Hans"; }

  test_support::TempDir folder;
  TranslationWorkerConfig config;
  FetchOperation fetch_op;
  std::vector<std::chrono::milliseconds> waits;
  FakeTranslationEngine engine;
};

TEST_F(PairFiles, DownloadsDecompressesAndChecksEveryFileOfADirection) {
  serve_english_to_chinese();
  auto files = engine.ensure_pair_files(config, context.records, "en", "zh-Hans", fetch_op);
  ASSERT_TRUE(files) << files.error().code();
  EXPECT_EQ(read_file(files->model), "en-zh-Hans");
  ASSERT_EQ(files->vocabularies.size(), 2u);
  EXPECT_EQ(files->vocabularies[0].filename(), "srcvocab.enzh.spm");
  EXPECT_EQ(files->shortlist->filename(), "lex.50.50.enzh.s2t.bin");
  // Downloads are kept under hidden names, a dot before and ".download" after the file name; none
  // may remain once the files are in place.
  for (const auto& entry : std::filesystem::directory_iterator(pair()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  // Present and whole: nothing is fetched again.
  ASSERT_TRUE(engine.ensure_pair_files(config, context.records, "en", "zh-Hans", fetch_op));
  // Still the four requests of the first call, one for each file: the second call found them all
  // whole.
  EXPECT_EQ(transport->requests().size(), 4u);
}

TEST_F(PairFiles, RetriesOnlyRetryableFailuresFourTimesWithDoublingWaits) {
  for (int status : {503, 429}) {
    SCOPED_TRACE(status);
    waits.clear();
    // Four attempts are made in all, with three waits between them and none after the last: 500,
    // 1000 and 2000 milliseconds.
    for (int i = 0; i < 4; ++i) transport->push(reply(status, "x"));
    // The transport's log grows over the whole test, so each round counts from its own start.
    const auto before = transport->requests().size();
    auto files = engine.ensure_pair_files(config, context.records, "en", "zh-Hans", fetch_op);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().code(), "local_translation_download_failed");
    EXPECT_EQ(transport->requests().size() - before, 4u);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                             std::chrono::milliseconds(1000),
                                                             std::chrono::milliseconds(2000)}));
  }
  waits.clear();
  transport->push(reply(404, "x"));
  const auto before = transport->requests().size();
  ASSERT_FALSE(engine.ensure_pair_files(config, context.records, "en", "zh-Hans", fetch_op));
  // One request in total means that a final failure is not repeated and that the remaining files
  // are not tried either.
  EXPECT_EQ(transport->requests().size() - before, 1u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(PairFiles, ASpentBudgetEndsTheDirectionAtOnceHoweverManyFilesAreLeft) {
  clock->advance(std::chrono::seconds(901));
  auto files = engine.ensure_pair_files(config, context.records, "en", "zh-Hans", fetch_op);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().code(), "local_translation_install_timeout");
  // The timeout is not retryable, so neither another attempt nor the next file gets as far as a
  // request.
  EXPECT_TRUE(transport->requests().empty());
}

TEST_F(PairFiles, AnInterruptedDownloadResumesFromTheBytesHeld) {
  const auto model = stand_in_files()[1];
  const auto compressed = model.compressed();
  const auto half = compressed.size() / 2;
  auto cut = reply(200, compressed.substr(0, half));
  // The header announces the full size while half of it arrives, so the attempt counts as cut
  // short and may be retried.
  cut.headers.set("Content-Length", std::to_string(compressed.size()));
  transport->push(std::move(cut));
  // The last byte's index is inclusive, hence the minus one: for 100 bytes the second half would
  // be "bytes 50-99/100".
  const auto range = "bytes " + std::to_string(half) + "-" + std::to_string(compressed.size() - 1) + "/" +
                     std::to_string(compressed.size());
  transport->push(reply(206, compressed.substr(half), range));
  for (const auto* name : {"srcvocab.enzh.spm", "trgvocab.enzh.spm", "lex.50.50.enzh.s2t.bin"})
    for (const auto& file : stand_in_files())
      if (file.name == name) transport->push(reply(200, file.compressed()));
  auto files = engine.ensure_pair_files(config, context.records, "en", "zh-Hans", fetch_op);
  ASSERT_TRUE(files) << files.error().code();
  EXPECT_EQ(read_file(files->model), "en-zh-Hans");
  EXPECT_EQ(transport->requests()[1].headers.get("Range"), "bytes=" + std::to_string(half) + "-");
}

// A whole answer to a ranged request must not leave the stale tail of the earlier download behind the new
// bytes: the download file is cut back, so the first attempt already succeeds.
TEST_F(PairFiles, AWholeAnswerToARangedRequestLeavesNoStaleTail) {
  // Plants a leftover under the name the engine uses for its own download, so the first request
  // asks for a range from 5000.
  write_file(pair() / ".model.enzh.intgemm.alphas.bin.download", std::string(5000, '\x7f'));
  serve_english_to_chinese();
  auto files = engine.ensure_pair_files(config, context.records, "en", "zh-Hans", fetch_op);
  ASSERT_TRUE(files) << files.error().code();
  EXPECT_EQ(read_file(files->model), "en-zh-Hans");
  // One request for each file: had stale bytes stayed behind the new ones, the digest would have
  // failed and the model been fetched again.
  EXPECT_EQ(transport->requests().size(), 4u);
  EXPECT_EQ(transport->requests()[0].headers.get("Range"), "bytes=5000-");
}

TEST_F(PairFiles, ADownloadThatFailsItsDigestAfterRetriesIsFetchedOnceMoreFromTheStart) {
  const auto model = stand_in_files()[1];
  transport->push(reply(503, "busy"));
  // Well-formed zstd with the wrong content, so decompression succeeds and the digest check has to
  // catch it. The 503 before it matters: after a retry the held bytes may come from several
  // answers, and a fresh start is granted.
  transport->push(reply(200, zstd_compress("tampered")));
  transport->push(reply(200, model.compressed()));
  for (const auto* name : {"srcvocab.enzh.spm", "trgvocab.enzh.spm", "lex.50.50.enzh.s2t.bin"})
    for (const auto& file : stand_in_files())
      if (file.name == name) transport->push(reply(200, file.compressed()));
  auto files = engine.ensure_pair_files(config, context.records, "en", "zh-Hans", fetch_op);
  ASSERT_TRUE(files) << files.error().code();
  // The third request starts from zero, because resuming would build on bytes that already failed
  // the check.
  EXPECT_FALSE(transport->requests()[2].headers.get("Range"));

  // A digest failure on the first attempt is the end of the direction.
  std::filesystem::remove_all(pair());
  transport->push(reply(200, zstd_compress("tampered")));
  auto failed = engine.ensure_pair_files(config, context.records, "en", "zh-Hans", fetch_op);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "local_translation_model_validation_failed");
  // The rejected download is deleted, or the next install would ask for a range behind bad bytes.
  EXPECT_FALSE(std::filesystem::exists(pair() / ".model.enzh.intgemm.alphas.bin.download"));
}

// A record that carries no digest would let its file be used unverified on every load; it is refused.
TEST_F(PairFiles, ARecordWithoutADigestIsRefusedAndItsFileNeverUsed) {
  // Two records are spoiled in different ways, one with no digest and one with text too short for
  // a SHA-256. Both are dropped and the other five stay.
  auto manifest = nlohmann::json::parse(test_manifest());
  for (auto& record : manifest["data"])
    if (record["name"] == "model.enzh.intgemm.alphas.bin") record.erase("decompressedHash");
  for (auto& record : manifest["data"])
    if (record["name"] == "srcvocab.enzh.spm") record["decompressedHash"] = "ABC";
  auto records = engine.parse_model_records(manifest.dump());
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 5u);
  // The files themselves are whole and correctly named, so the failure below comes from the
  // dropped records and not from the disk. The opposite direction keeps its records and still
  // works.
  install_stand_ins(folder.path());
  auto files = engine.ensure_pair_files(config, *records, "en", "zh-Hans", refuse_translation_download);
  ASSERT_FALSE(files);
  EXPECT_TRUE(engine.ensure_pair_files(config, *records, "zh-Hans", "en", refuse_translation_download));
}

// A record's name becomes a path in the pair folder: only one plain file name is a record.
TEST_F(PairFiles, ARecordWhoseNameIsNoPlainFileNameIsNoRecord) {
  // The string with a NUL is built with its length, since a plain literal would end at the NUL and
  // become the ordinary name "model". The last entry is the hidden name of a running download,
  // which a record must not claim.
  const std::string bad_names[] = {"",
                                   ".",
                                   "..",
                                   "../model.bin",
                                   "a/b",
                                   "/etc/passwd",
                                   std::string("model\0.bin", 11),
                                   ".model.enzh.intgemm.alphas.bin.download"};
  for (const auto& bad : bad_names) {
    // Parsed afresh for each name, so one record is bad at a time and six of the seven remain.
    auto manifest = nlohmann::json::parse(test_manifest());
    for (auto& record : manifest["data"])
      if (record["name"] == "model.enzh.intgemm.alphas.bin") record["name"] = bad;
    auto records = engine.parse_model_records(manifest.dump());
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), 6u) << "name " << nlohmann::json(bad).dump();
    EXPECT_EQ(choose_model_record(*records, "model", "en", "zh-Hans"), nullptr) << nlohmann::json(bad).dump();
  }
}

// A FIFO where a model file goes is no model file: it is refused at once instead of holding the worker in
// its digest check. Should the check block all the same, the FIFO is opened for writing and closed, which
// lets the blocked reader go, so the test fails instead of hanging.
TEST_F(PairFiles, AFifoWhereAModelFileGoesIsRefusedWithoutWaiting) {
  install_stand_ins(folder.path());
  const auto model = pair() / "model.enzh.intgemm.alphas.bin";
  std::filesystem::remove(model);
  ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);
  // Runs on a second thread so that this one can stop waiting after ten seconds.
  auto checked = std::async(std::launch::async, [&] {
    return engine.ensure_pair_files(config, context.records, "en", "zh-Hans", refuse_translation_download);
  });
  if (checked.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the digest check of a FIFO blocked";
    // With O_NONBLOCK the open fails at once when nobody reads the FIFO, so this rescue cannot
    // block in its turn.
    const int writer = ::open(model.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  auto files = checked.get();
  ASSERT_FALSE(files);
  // The FIFO counts as an absent file, and since downloading is refused the answer is that models
  // are missing.
  EXPECT_EQ(files.error().code(), "local_translation_models_missing");
}

TEST_F(PairFiles, FindsRemovesAndChoosesByNameAndVersion) {
  EXPECT_FALSE(engine.find_pair_files(folder.path(), "en", "zh-Hans"));
  install_stand_ins(folder.path());
  auto found = engine.find_pair_files(folder.path(), "zh-Hans", "en");
  ASSERT_TRUE(found);
  // Chinese to English shares one vocabulary between both sides, while the other direction has
  // two.
  EXPECT_EQ(found->vocabularies.size(), 1u);
  EXPECT_TRUE(found->shortlist);
  // True means that something was deleted, false that nothing was there; neither is an error.
  EXPECT_EQ(engine.remove_pair_files(folder.path(), "zh-Hans-en").value(), true);
  EXPECT_EQ(engine.remove_pair_files(folder.path(), "zh-Hans-en").value(), false);
  // These would name the models folder itself, its parent or a nested path, so they are errors
  // rather than a plain false.
  for (const auto* bad : {"", ".", "..", "a/b"})
    EXPECT_FALSE(engine.remove_pair_files(folder.path(), bad)) << bad;
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "en-zh-Hans"));

  auto records = context.records;
  auto newer = records[1];
  newer.version = "3.10";
  newer.name = "model.newer.bin";
  auto other_major = records[1];
  other_major.version = "4.0";
  other_major.name = "model.four.bin";
  records.push_back(newer);
  records.push_back(other_major);
  // Version 4.0 is the highest but is not chosen, so the choice is not simply the greatest
  // version; 3.10 wins over the record it was copied from.
  EXPECT_EQ(choose_model_record(records, "model", "en", "zh-Hans")->name, "model.newer.bin");
  EXPECT_EQ(choose_model_record(records, "model", "en", "en"), nullptr);
}

TEST(TranslationManifest, TheBuiltInManifestHasSevenRecordsEachWithItsDigest) {
  FakeTranslationEngine engine;
  auto records = engine.parse_model_records(std::string(builtin_translation_manifest()));
  ASSERT_TRUE(records);
  // Records without a valid digest are dropped in parsing, so a count of seven also shows that
  // each one carries its digest.
  EXPECT_EQ(records->size(), 7u);
  // A manifest whose root or "data" has the wrong shape fails as a whole, unlike a single bad
  // record, which is left out.
  for (const auto& text : {"", "[]", "{\"data\": {}}", "not json"})
    EXPECT_FALSE(engine.parse_model_records(text)) << text;
}

}  // namespace
}  // namespace tavolet::translation
