/*
 * Runs the speech-to-text client against a fake server and checks both sides of the exchange: the
 * request the server recorded and the transcript or error code the caller gets. The provider kind
 * decides the request format, whether hotwords become a prompt, and how strictly the answer is
 * read. Recordings are checked on disk before anything is sent, and replies are then limited by
 * status, size and time. The fixture's server keeps its recorded requests between the cases of a
 * test, so the loops compare counts with the number seen before each call.
 */
#include "voice/providers/openai_compatible.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "voice/speech_fixture.h"

namespace tavolet::voice {
namespace {

using std::chrono::milliseconds;
using test_support::FakeReply;
using test_support::kAccountAsrPath;
using test_support::kTranscriptionsPath;
using testing::SpeechProviderTest;
using testing::wav_of_size;

// Keeps order and duplicates, so one comparison also catches a missing, extra or misplaced form
// part.
std::vector<std::string> part_names(const test_support::RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& part : request.parts) names.push_back(part.name);
  return names;
}

// Returns the first part of that name, or null. The pointer refers into the given request, which
// must outlive it.
const test_support::RecordedPart* part(const test_support::RecordedRequest& request,
                                       const std::string& name) {
  for (const auto& p : request.parts)
    if (p.name == name) return &p;
  return nullptr;
}

using OpenAiCompatibleProviderTest = SpeechProviderTest;

// Hotwords are trimmed, blank ones dropped and repeats removed without regard to case, keeping the
// first spelling: "Tavolet", "tavolet", "PocketSphinx" become "Tavolet, PocketSphinx". For the
// OpenAI kind the model decides whether a prompt is sent at all, while a self-hosted server gets
// one for any model name.
TEST_F(OpenAiCompatibleProviderTest, TheFormCarriesItsPartsInOrderWithLanguageAndPromptOnlyWhenThereAreAny) {
  const auto wav = wav_of_size(2000);
  const auto audio = write_audio(wav);
  struct Case {
    const char* name;
    VoiceProviderKind kind;
    std::string model;
    std::vector<std::string> hotwords;
    std::optional<std::string> language;
    std::vector<std::string> parts;
    std::optional<std::string> prompt;
    std::optional<std::string> sent_language;
  };
  const std::vector<Case> cases = {
      {"bare",
       VoiceProviderKind::OpenAi,
       "whisper-1",
       {},
       std::nullopt,
       {"file", "model", "response_format"},
       std::nullopt,
       std::nullopt},
      {"language trimmed, hotwords of a supported model",
       VoiceProviderKind::OpenAi,
       "whisper-1",
       {"Tavolet", "tavolet", "PocketSphinx"},
       "  en ",
       {"file", "model", "response_format", "language", "prompt"},
       "Tavolet, PocketSphinx",
       "en"},
      {"blank language left out",
       VoiceProviderKind::Groq,
       "whisper-large-v3",
       {"Groq"},
       "   ",
       {"file", "model", "response_format", "prompt"},
       "Groq",
       std::nullopt},
      {"unsupported model sends no prompt",
       VoiceProviderKind::OpenAi,
       "whisper-2",
       {"Tavolet"},
       std::nullopt,
       {"file", "model", "response_format"},
       std::nullopt,
       std::nullopt},
      {"self-hosted: any model may get a prompt",
       VoiceProviderKind::SelfHosted,
       "small",
       {"Tavolet"},
       std::nullopt,
       {"file", "model", "response_format", "prompt"},
       "Tavolet",
       std::nullopt},
      {"no valid hotword, no prompt",
       VoiceProviderKind::SelfHosted,
       "small",
       {"   "},
       std::nullopt,
       {"file", "model", "response_format"},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = fake->requests().size();
    auto p = provider(c.kind, fake->transcription_endpoint(), c.model, "sk-test-credential");
    ASSERT_TRUE(p);
    auto result = p->transcribe(request(audio, c.hotwords, c.language));
    ASSERT_TRUE(result) << result.error().code;
    EXPECT_EQ(result->text, "hello");
    // The result carries the language as the caller gave it, blanks included; trimming affects
    // only the form. For "  en " the server receives "en" and the result still says "  en ".
    EXPECT_EQ(result->language, c.language);
    // This copy must stay alive through the checks below, because the sent request and its parts
    // are referred to inside it.
    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& sent = requests.back();
    EXPECT_EQ(sent.path, kTranscriptionsPath);
    EXPECT_EQ(part_names(sent), c.parts);
    const auto* file = part(sent, "file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->filename, "audio.wav");
    EXPECT_EQ(file->content_type, "audio/wav");
    EXPECT_EQ(file->content, wav);
    EXPECT_EQ(part(sent, "model")->content, c.model);
    EXPECT_EQ(part(sent, "response_format")->content, "json");
    if (c.prompt) {
      EXPECT_EQ(part(sent, "prompt")->content, *c.prompt);
    }
    if (c.sent_language) {
      EXPECT_EQ(part(sent, "language")->content, *c.sent_language);
    }
    EXPECT_EQ(sent.header("X-Pet-Version"), "0.2.18");
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-test-credential");
  }
}

// A missing credential must leave the header out altogether, not send an empty bearer value.
TEST_F(OpenAiCompatibleProviderTest, WithoutACredentialNoAuthorizationIsSent) {
  auto p = provider(VoiceProviderKind::SelfHosted, fake->transcription_endpoint(), "small");
  ASSERT_TRUE(p);
  EXPECT_EQ(outcome(p->transcribe(request(write_audio(wav_of_size(100))))), "hello");
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_FALSE(fake->requests()[0].header("Authorization"));
}

// The account endpoint takes the WAV bytes as the whole body instead of a form, so there is no
// place for a prompt and the hotword given here is dropped. The bearer credential and the version
// header are sent just as with the form.
TEST_F(OpenAiCompatibleProviderTest, TheAccountEngineSendsTheRawRecordingAndGetsNoPrompt) {
  const auto wav = wav_of_size(3000);
  auto p = provider(VoiceProviderKind::Account, fake->account_endpoint(), "account-asr", "session-token-1");
  ASSERT_TRUE(p);
  EXPECT_EQ(outcome(p->transcribe(request(write_audio(wav), {"Tavolet"}))), "hello");
  ASSERT_EQ(fake->requests().size(), 1u);
  const auto sent = fake->requests()[0];
  EXPECT_EQ(sent.path, kAccountAsrPath);
  EXPECT_TRUE(sent.parts.empty());
  EXPECT_EQ(sent.body, wav);
  EXPECT_EQ(sent.header("Content-Type"), "audio/wav");
  EXPECT_EQ(sent.header("Authorization"), "Bearer session-token-1");
  EXPECT_EQ(sent.header("X-Pet-Version"), "0.2.18");
}

TEST_F(OpenAiCompatibleProviderTest, StatusesMapToTheirCodesAndRedirectsAreNeverFollowed) {
  const auto audio = write_audio(wav_of_size(100));
  struct Case {
    int status;
    VoiceProviderKind kind;
    std::string code;
    bool recoverable;
  };
  // The kind matters for 401: an account gets its own code, the others the general authentication
  // failure, and a 403 is the general one even for an account. A status without a meaning of its
  // own, such as 418, becomes voice_provider_request_rejected. Redirects are the only entries here
  // marked as not recoverable.
  const std::vector<Case> cases = {
      {302, VoiceProviderKind::OpenAi, "voice_provider_redirect_rejected", false},
      {302, VoiceProviderKind::Account, "voice_provider_redirect_rejected", false},
      {401, VoiceProviderKind::Account, "client_account_unauthorized", true},
      {401, VoiceProviderKind::OpenAi, "voice_provider_auth_failed", true},
      {401, VoiceProviderKind::SelfHosted, "voice_provider_auth_failed", true},
      {403, VoiceProviderKind::Account, "voice_provider_auth_failed", true},
      {402, VoiceProviderKind::Groq, "voice_provider_quota_exhausted", true},
      {418, VoiceProviderKind::OpenAiCompatible, "voice_provider_request_rejected", true},
      {429, VoiceProviderKind::OpenAi, "voice_provider_rate_limited", true},
      {503, VoiceProviderKind::SelfHosted, "voice_provider_unavailable", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(static_cast<int>(c.kind)));
    const bool account = c.kind == VoiceProviderKind::Account;
    const auto path = account ? kAccountAsrPath : kTranscriptionsPath;
    // The error replies carry a well-formed transcript, so a client that read the body before the
    // status would return "not this". The redirect points back to the same server, where following
    // it would show up as a second request.
    fake->reply(path, c.status == 302 ? test_support::redirect_reply("/elsewhere")
                                      : FakeReply::json(c.status, R"({"text":"not this"})"));
    const auto before = fake->requests().size();
    auto p = provider(c.kind, account ? fake->account_endpoint() : fake->transcription_endpoint(), "m");
    ASSERT_TRUE(p);
    auto result = p->transcribe(request(audio));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (VoiceProviderError{c.code, c.recoverable}));
    EXPECT_EQ(fake->requests().size(), before + 1);  // the redirect target was never asked
  }
}

TEST_F(OpenAiCompatibleProviderTest, TheRecordingIsCheckedBeforeAnyTraffic) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file at all
    std::string outcome;
  };
  // Both size limits are inclusive: 44 and 16,777,216 bytes pass, one byte less or more does not.
  // The two header cases have an accepted size of 1000 bytes, so only the wrong tag can cause the
  // refusal; "RIFX" replaces the first four bytes and leaves the length unchanged.
  const std::vector<Case> cases = {
      {"43 bytes", wav_of_size(43), "voice_audio_invalid"},
      {"44 bytes", wav_of_size(44), "hello"},
      {"16 MiB", wav_of_size(16'777'216), "hello"},
      {"16 MiB and one byte", wav_of_size(16'777'217), "voice_audio_invalid"},
      {"RIFF without WAVE", wav_of_size(1000, "AVI "), "voice_audio_invalid"},
      {"not RIFF", "RIFX" + wav_of_size(1000).substr(4), "voice_audio_invalid"},
      {"missing", std::nullopt, "voice_audio_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = fake->requests().size();
    const auto path = folder.path() / "case.wav";
    // Every case uses the same file name. Without the removal, the "missing" case would find the
    // recording left by the case before it.
    std::filesystem::remove(path);
    if (c.bytes) write_audio(*c.bytes, "case.wav");
    auto p = provider(VoiceProviderKind::SelfHosted, fake->transcription_endpoint(), "small");
    ASSERT_TRUE(p);
    EXPECT_EQ(outcome(p->transcribe(request(path))), c.outcome);
    const bool sent = c.outcome == "hello";
    EXPECT_EQ(fake->requests().size(), before + (sent ? 1 : 0));
    // At the upper limit the recording must also arrive whole, not cut short on the way. The file
    // is the first part of the form.
    if (sent && c.bytes->size() == 16'777'216) {
      EXPECT_EQ(fake->requests().back().parts.front().content.size(), 16'777'216u);
    }
  }
  auto invalid = provider(VoiceProviderKind::SelfHosted, fake->transcription_endpoint(), "small")
                     ->transcribe(request(write_audio(wav_of_size(43))));
  // Compares the whole error, because the outcome string used in the loop does not show whether
  // the failure is recoverable.
  EXPECT_EQ(invalid.error(), (VoiceProviderError{"voice_audio_invalid", false}));

  // A recording name that is a link, even to a good WAV, or a folder, is not read.
  const auto real = write_audio(wav_of_size(1000), "real.wav");
  const auto link = folder.path() / "link.wav";
  // The link leads to a valid recording, so a refusal can only come from the path being a link. It
  // is reported as invalid, not as missing.
  std::filesystem::create_symlink(real, link);
  std::filesystem::create_directory(folder.path() / "dir.wav");
  const auto before = fake->requests().size();
  auto p = provider(VoiceProviderKind::SelfHosted, fake->transcription_endpoint(), "small");
  EXPECT_EQ(outcome(p->transcribe(request(link))), "voice_audio_invalid");
  EXPECT_EQ(outcome(p->transcribe(request(folder.path() / "dir.wav"))), "voice_audio_invalid");
  EXPECT_EQ(fake->requests().size(), before);
}

TEST_F(OpenAiCompatibleProviderTest, AnswersAreReadByKind) {
  const auto audio = write_audio(wav_of_size(100));
  struct Case {
    const char* name;
    FakeReply reply;
    VoiceProviderKind kind;
    std::string outcome;
  };
  // The JSON is valid but its text is not a string. OpenAI, Groq and account answers then count as
  // empty, while the self-hosted and compatible kinds fall back to the whole body, so their
  // transcript is the JSON itself.
  const std::string numeric = R"({"text": 42})";
  // The fallback is for answers without a usable text string. A string that is present but blank,
  // even with U+3000 in it, stays an empty transcript for a self-hosted server too. In the last
  // case the byte C3 starts a UTF-8 sequence that the following blank breaks off, so it is
  // replaced by U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {"text with blanks", test_support::transcript_reply("  word \n"), VoiceProviderKind::OpenAi, "word"},
      {"blank text", test_support::transcript_reply("  \u3000 "), VoiceProviderKind::SelfHosted,
       "voice_transcript_empty"},
      {"numeric text, openai", FakeReply::json(200, numeric), VoiceProviderKind::OpenAi,
       "voice_transcript_empty"},
      {"numeric text, groq", FakeReply::json(200, numeric), VoiceProviderKind::Groq,
       "voice_transcript_empty"},
      {"numeric text, account", FakeReply::json(200, numeric), VoiceProviderKind::Account,
       "voice_transcript_empty"},
      {"numeric text, self-hosted", FakeReply::json(200, numeric), VoiceProviderKind::SelfHosted, numeric},
      {"numeric text, compatible", FakeReply::json(200, numeric), VoiceProviderKind::OpenAiCompatible,
       numeric},
      {"plain text, self-hosted", test_support::plain_reply(200, " hello\n"), VoiceProviderKind::SelfHosted,
       "hello"},
      {"plain text, openai", test_support::plain_reply(200, "hello"), VoiceProviderKind::OpenAi,
       "voice_transcript_empty"},
      {"ill-formed UTF-8, self-hosted", test_support::plain_reply(200, "caf\xC3 ok"),
       VoiceProviderKind::SelfHosted, "caf\xEF\xBF\xBD ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool account = c.kind == VoiceProviderKind::Account;
    fake->reply(account ? kAccountAsrPath : kTranscriptionsPath, c.reply);
    auto p = provider(c.kind, account ? fake->account_endpoint() : fake->transcription_endpoint(), "m");
    ASSERT_TRUE(p);
    EXPECT_EQ(outcome(p->transcribe(request(audio))), c.outcome);
  }
}

TEST_F(OpenAiCompatibleProviderTest, AnswersAboveOneMebibyteDeclaredOrSentAreRefused) {
  const auto audio = write_audio(wav_of_size(100));
  struct Case {
    std::size_t bytes;
    bool declared;
    std::string code;  // empty: accepted
  };
  // The limit covers the whole reply body and is inclusive at 1,048,576 bytes. Each size comes
  // once with a declared length and once chunked; for a chunked reply the excess can be noticed
  // only while reading.
  for (const auto& c : std::vector<Case>{{1'048'576, true, ""},
                                         {1'048'576, false, ""},
                                         {1'048'577, true, "voice_provider_response_too_large"},
                                         {1'048'577, false, "voice_provider_response_too_large"}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.declared ? " declared" : " chunked"));
    fake->reply(kTranscriptionsPath, test_support::sized_reply(c.bytes, c.declared));
    auto result = provider(VoiceProviderKind::OpenAi, fake->transcription_endpoint(), "whisper-1")
                      ->transcribe(request(audio));
    if (c.code.empty()) {
      ASSERT_TRUE(result) << result.error().code;
      // The 11 bytes match the JSON around the text, {"text":""}, so the largest accepted reply
      // yields 1,048,565 bytes of transcript.
      EXPECT_EQ(result->text.size(), c.bytes - 11);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), (VoiceProviderError{c.code, false}));
    }
  }
}

TEST_F(OpenAiCompatibleProviderTest, TransportFailuresAreTimeoutConnectOrInterrupted) {
  const auto audio = write_audio(wav_of_size(100));
  SpeechClientOptions quick;
  // Short enough that both the delayed and the stalled reply run into it, since the delayed one
  // would take 5000 ms.
  quick.total_timeout = milliseconds(400);

  FakeReply slow = test_support::transcript_reply("late");
  slow.delay = milliseconds(5000);
  fake->reply(kTranscriptionsPath, slow);
  EXPECT_EQ(
      outcome(provider(VoiceProviderKind::OpenAi, fake->transcription_endpoint(), "whisper-1", "", quick)
                  ->transcribe(request(audio))),
      "voice_provider_timeout");
  fake->server().release();

  // The same time limit ends this call, but part of the answer has already arrived, so the code is
  // voice_provider_interrupted and not voice_provider_timeout.
  FakeReply stalled;
  stalled.chunks = {"{\"text\": \"he"};
  stalled.stall_after_chunks = true;
  auto other = test_support::FakeSpeechProvider::start();
  other->reply(kTranscriptionsPath, stalled);
  EXPECT_EQ(
      outcome(provider(VoiceProviderKind::OpenAi, other->transcription_endpoint(), "whisper-1", "", quick)
                  ->transcribe(request(audio))),
      "voice_provider_interrupted");
  other->server().release();

  std::string closed;
  {
    // The server lives only inside this block. Its address is kept after it is gone, which gives a
    // well-formed endpoint where nobody answers.
    auto gone = test_support::FakeSpeechProvider::start();
    closed = gone->transcription_endpoint();
  }
  EXPECT_EQ(outcome(provider(VoiceProviderKind::OpenAi, closed, "whisper-1")->transcribe(request(audio))),
            "voice_provider_connect_failed");
}

TEST_F(OpenAiCompatibleProviderTest, CancellationEndsTheCallBeforeTheFileAndDuringEachWait) {
  // Before: the file is not even looked at.
  token.cancel();
  auto p = provider(VoiceProviderKind::OpenAi, fake->transcription_endpoint(), "whisper-1");
  // The file does not exist, so looking at it first would give voice_audio_not_found. The
  // cancellation must win.
  EXPECT_EQ(outcome(p->transcribe(request(folder.path() / "missing.wav"))), "voice_cancelled");
  EXPECT_TRUE(fake->requests().empty());

  const auto audio = write_audio(wav_of_size(100));
  FakeReply slow_head = test_support::transcript_reply("late");
  slow_head.delay = milliseconds(20'000);
  FakeReply stalled_body;
  stalled_body.chunks = {"{\"text\": \"he"};
  stalled_body.stall_after_chunks = true;
  // Each case gets a fresh server, so its first recorded request is a sure sign that this call is
  // under way.
  for (const auto& [name, reply] :
       {std::pair{"waiting for the answer", slow_head}, std::pair{"reading the answer", stalled_body}}) {
    SCOPED_TRACE(name);
    auto server = test_support::FakeSpeechProvider::start();
    server->reply(kTranscriptionsPath, reply);
    // The fixture's token was cancelled above and would end these calls at once, so the request is
    // built by hand with a token of its own.
    core::CancellationToken cancel;
    // The task refers to locals of this loop pass. The future is declared after the server and the
    // token, so it is destroyed before them, and the destructor of a future from std::async waits
    // for the task, even when an assertion leaves early.
    auto running = std::async(std::launch::async, [&] {
      auto q = provider(VoiceProviderKind::OpenAi, server->transcription_endpoint(), "whisper-1");
      return q->transcribe(TranscriptionRequest{audio, {}, std::nullopt, cancel});
    });
    while (server->requests().empty()) std::this_thread::sleep_for(milliseconds(5));
    // The server has the request at this point, but the client may not have reached the wait under
    // test yet; the pause gives it time to get there.
    std::this_thread::sleep_for(milliseconds(50));
    cancel.cancel();
    // Ten seconds is less than the 20-second delay of the slow reply, so finishing within it shows
    // that the cancellation ended the call and not the arriving answer.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(outcome(running.get()), "voice_cancelled");
    server->server().release();
  }
}

TEST(TranscriptionUrlTest, TheTranscriptionPathIsAppendedOnce) {
  // Trailing slashes are removed before the path is added, so "/base//" gives
  // "/base/audio/transcriptions". An endpoint that already ends in the path is kept exactly as
  // written, even with its final slash. The comparison is case-sensitive, so
  // "/Audio/Transcriptions" gets the path appended. Plain http passes for localhost but not for
  // the other address, 192.168.1.10.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://speech.example/base", "https://speech.example/base/audio/transcriptions"},
      {"https://speech.example/base/", "https://speech.example/base/audio/transcriptions"},
      {"https://speech.example", "https://speech.example/audio/transcriptions"},
      {"https://speech.example/", "https://speech.example/audio/transcriptions"},
      {"https://speech.example/base//", "https://speech.example/base/audio/transcriptions"},
      {"https://speech.example/base/audio/transcriptions/",
       "https://speech.example/base/audio/transcriptions/"},
      {"https://speech.example/v1/audio/transcriptions", "https://speech.example/v1/audio/transcriptions"},
      {"https://speech.example/v1/Audio/Transcriptions",
       "https://speech.example/v1/Audio/Transcriptions/audio/transcriptions"},
      {"http://localhost:8000/v1", "http://localhost:8000/v1/audio/transcriptions"},
      {"http://192.168.1.10/v1", "voice_endpoint_insecure"},
  };
  for (const auto& [endpoint, expected] : cases) {
    SCOPED_TRACE(endpoint);
    // The parse result is dereferenced directly, so each endpoint in the table has to be a valid
    // URL; the insecure one is refused by transcription_url, not by the parser.
    auto url = transcription_url(*core::Url::parse(endpoint));
    EXPECT_EQ(url ? url->href() : url.error().code, expected);
  }
}

}  // namespace
}  // namespace tavolet::voice
