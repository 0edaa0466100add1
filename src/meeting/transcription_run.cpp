/*
 * Takes a recording from audio to finished text in two steps. Recognition cuts the audio into WAV
 * segments, has the speech provider transcribe them and stores the answers as raw texts; polishing
 * re-cuts those texts into chunks and stores the language model's answers. Progress, resume point
 * and phase pass from one step to the other through the transcription store, so a later run can go
 * on from the rows already there. Polishing refuses a job that is still recognizing or lacks raw
 * segments. Both steps look at the cancellation token after their slow calls, before anything from
 * those calls is stored.
 */
#include "meeting/transcription_run.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "account/client_account_state.h"
#include "account/guest.h"
#include "ai/account_ai_route.h"
#include "ai/llm_gateway.h"
#include "ai/provider_settings.h"
#include "core/log.h"
#include "core/text.h"
#include "meeting/meeting_recording_state.h"
#include "meeting/transcription_audio.h"
#include "platform/platform.h"
#include "platform/window_labels.h"
#include "shell/event_sink.h"
#include "voice/recognition_route.h"
#include "voice/text_processor.h"
#include "voice/voice_store.h"

namespace tavolet::meeting {

namespace {

using Phase = TranscriptionPhase;

core::Result<voice::VoiceSettings> read_settings(shell::AppContext& app) {
  auto store = app.find<voice::VoiceStore>();
  if (!store) return core::fail("voice_store_lock_failed");
  return voice::read_voice_settings(*store);
}

// Account mode takes its endpoint from the client account; the other modes are resolved from the
// voice store and the platform's credentials. A missing voice store is reported with the same code
// as in read_settings.
core::Result<voice::VoiceRecognitionRoute> resolve_route(shell::AppContext& app,
                                                         voice::VoiceEngineMode mode) {
  auto store = app.find<voice::VoiceStore>();
  if (!store) return core::fail("voice_store_lock_failed");
  if (mode != voice::VoiceEngineMode::Account)
    return voice::resolve_voice_recognition_route(*store, mode, *app.platform().credentials);
  auto account = app.find<account::ClientAccountState>();
  if (!account) return core::fail("client_account_not_configured");
  return voice::account_recognition_route(TRY(account::resolve_account_asr_endpoint(*account)));
}

void log_recognize_failure(std::string_view id, std::string_view code) {
  core::log::error(kTranscriptionModule)
      .kv("target", "meeting_transcription")
      .kv("action", "recognize")
      .kv("record_id", id)
      .kv("status", "error")
      .kv("code", code);
}

// White space and sentence ends count, in ASCII and in the full-width forms used in Chinese and
// Japanese. Commas do not, so a chunk is not cut at one on purpose.
bool is_break_character(char32_t c) {
  return core::is_white_space(c) || c == U'!' || c == U'.' || c == U'?' || c == U'\u3002' || c == U'\uFF01' ||
         c == U'\uFF1F';
}

// Byte offsets of the scalar values of a text (one more: its end).
std::vector<std::size_t> scalar_offsets(std::string_view text, std::vector<char32_t>& values) {
  std::vector<std::size_t> offsets;
  std::size_t i = 0;
  while (i < text.size()) {
    offsets.push_back(i);
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the UTF-8 sequence. A byte that fits no pattern, such as a
    // stray continuation byte, counts as one character, so the loop moves on by at least one byte
    // on malformed input.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps the reads below
    // inside the text.
    if (i + len > text.size()) len = 1;
    // The mask strips the length bits from the lead byte, and the loop appends six bits per
    // continuation byte. For C3 A9, len is 2, the mask is 0x1F, and 3 shifted by six bits plus
    // 0x29 gives U+00E9.
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    values.push_back(cp);
    i += len;
  }
  // The extra end offset lets a caller use offsets[end] even when end is the number of characters.
  offsets.push_back(text.size());
  return offsets;
}

}  // namespace

void emit_transcription_updated(shell::AppContext& app, std::string_view record_id) {
  app.events().emit_to(platform::kWorkbenchLabel, kTranscriptionUpdatedEvent, nlohmann::json(record_id));
}

std::vector<PolishChunk> split_polish_chunks(const std::vector<std::string>& raw_texts) {
  std::vector<PolishChunk> chunks;
  for (const auto& raw : raw_texts) {
    // Counting is done in characters but cutting in bytes, so both arrays are needed: values finds
    // the cut, offsets turns it into a position that does not split a UTF-8 sequence.
    std::vector<char32_t> values;
    const auto offsets = scalar_offsets(raw, values);
    const std::size_t n = values.size();
    std::size_t start = 0;
    bool first_of_segment = true;
    // An empty raw text, which is how a silent segment is stored, has n = 0 and yields no chunk.
    while (start < n) {
      std::size_t end = n;
      if (n - start > kPolishChunkChars) {
        end = start + kPolishChunkChars;
        // The break character stays at the end of its chunk. With 9000 characters and one break at
        // the 3500th, the chunks are 3500, then 4000 cut hard because no break is in range, then
        // 1500.
        for (std::size_t k = kPolishChunkChars; k >= 3201; --k) {
          if (is_break_character(values[start + k - 1])) {
            end = start + k;
            break;
          }
        }
      }
      // The flag is worked out before the push, so the very first chunk gets no line break, and
      // neither do the later chunks of one raw text.
      chunks.push_back(
          {raw.substr(offsets[start], offsets[end] - offsets[start]), first_of_segment && !chunks.empty()});
      first_of_segment = false;
      start = end;
    }
  }
  return chunks;
}

void polish_transcription(shell::AppContext& app, MeetingRecordingState& state, std::string_view id,
                          const core::CancellationToken& token) {
  auto& store = *state.transcription_store;
  if (token.is_cancelled()) return;
  auto settings = read_settings(app);
  if (!settings) {
    (void)set_transcription_phase(store, id, Phase::PolishFailed, "meeting_transcription_settings_failed");
    return;
  }
  // A return that the job would otherwise show as "polishing" with no task behind it ends as polish_failed
  // with its code, so that the page offers a retry.
  const auto stop = [&](std::string_view code) {
    // The phase is read again because it may have changed since the run began; a job in another
    // phase, such as completed or cancelled, keeps its phase and code.
    auto status = load_transcription_status(store, id);
    if (status && *status && (*status)->phase == Phase::Polishing)
      (void)set_transcription_phase(store, id, Phase::PolishFailed, code);
  };
  auto status = load_transcription_status(store, id);
  if (!status) return stop(status.error().code());
  if (!*status) return;
  // Polishing part of the raw text would fix chunk borders that shift once more segments arrive,
  // so all planned segments must be stored first. For a job still recognizing, stop leaves the
  // phase as it is.
  if ((*status)->phase == Phase::Recognizing || (*status)->completed_segments < (*status)->total_segments)
    return stop("meeting_transcription_raw_incomplete");
  // The texts themselves are not used here; the read only proves that they can be read before
  // polished rows may be deleted below.
  if (auto texts = read_transcription_texts(store, id); !texts) return stop(texts.error().code());
  const auto mode = settings->polishing_mode;
  // Answers how many polished chunks may be kept, which is zero after a change of mode. It has to
  // run before the faithful shortcut, so that polished rows of another mode do not outlive the
  // switch.
  auto kept = prepare_polishing(store, id, mode);
  if (!kept) return stop(kept.error().code());
  // Faithful mode needs no model call: the job is complete with its raw texts alone.
  if (mode == voice::VoicePolishingMode::Faithful) {
    (void)set_transcription_phase(store, id, Phase::Completed, std::nullopt);
    return;
  }
  auto raw = read_raw_segment_texts(store, id);
  if (!raw) return stop(raw.error().code());
  // Chunk i must be the same text on every run, since a resume matches chunks to stored rows by
  // index alone. Changing the chunk size or the break rules shifts that match for half-polished
  // jobs.
  const auto chunks = split_polish_chunks(*raw);
  if (chunks.empty()) return stop("voice_transcript_empty");
  // More stored rows than chunks means the rows belong to a different cut of the raw text. Equal
  // numbers are fine: the loop is skipped and the job completes.
  if (chunks.size() < *kept) return stop("meeting_transcription_polish_checkpoint_invalid");
  // Also clears the error code of an earlier attempt. Without this write the run ends here, before
  // any model call.
  if (!set_transcription_phase(store, id, Phase::Polishing, std::nullopt)) return;

  auto provider_settings = app.find<ai::ProviderSettingsState>();
  auto gateway = app.find<ai::LlmGateway>();
  ai::ServiceAccountAiRoute account(app.find<account::ClientAccountState>());
  std::optional<std::string> warning;
  // Starts after the kept rows: with 4 kept of 10 chunks, the first one sent is chunks[4].
  for (std::size_t i = *kept; i < chunks.size(); ++i) {
    if (token.is_cancelled()) {
      (void)set_transcription_phase(store, id, Phase::Cancelled, "meeting_transcription_cancelled");
      return;
    }
    voice::PolishedTranscript polished;
    // A missing provider is turned into an ordinary polishing error, so it ends as polish_failed
    // through the same branch as a failed call.
    if (!provider_settings || !gateway)
      polished = {chunks[i].text, std::string("ai_provider_not_configured"), false};
    else
      polished = voice::polish_voice_text(*provider_settings, account, *gateway, chunks[i].text, mode, token);
    // Checked before the answer is looked at, so that a call broken off by the cancellation is
    // recorded as cancelled and not as a polishing failure.
    if (token.is_cancelled()) {
      (void)set_transcription_phase(store, id, Phase::Cancelled, "meeting_transcription_cancelled");
      return;
    }
    std::string text;
    // A blank answer is the polisher's "empty" failure; like an over-long one it is an unusable answer,
    // and the chunk keeps its raw text.
    const bool blank_answer = polished.error_code && (*polished.error_code == "ai_empty_response" ||
                                                      *polished.error_code == "voice_polishing_empty");
    // A real error ends the run, and the chunks stored so far stay as checkpoints for the next
    // attempt.
    if (polished.error_code && !blank_answer) {
      const auto code = *polished.error_code;
      if (set_transcription_phase(store, id, Phase::PolishFailed, code))
        core::log::error(kTranscriptionModule)
            .kv("target", "meeting_transcription")
            .kv("action", "polish")
            .kv("record_id", id)
            .kv("index", i)
            .kv("code", code);
      return;
    }
    // The length is counted in characters, not bytes. A blank or over-long answer does not stop
    // the job: the raw chunk takes its place, and the job completes with the warning as its error
    // code.
    if (!blank_answer && !core::trim_white_space(polished.text).empty() &&
        core::scalar_count(polished.text) <= kPolishAnswerMaxChars) {
      text = std::move(polished.text);
    } else {
      text = chunks[i].text;
      warning = "voice_polishing_output_invalid";
    }
    // The break is stored inside the text because read_transcription_texts joins polished rows
    // without a separator.
    if (chunks[i].line_break_before) text.insert(text.begin(), '\n');
    // The store accepts only the next free index, which i is, as it began at the number of kept
    // rows and rises by one per stored chunk.
    if (auto stored = store_segment_text(store, id, static_cast<std::uint32_t>(i), "polished", text);
        !stored) {
      (void)set_transcription_phase(store, id, Phase::PolishFailed, stored.error().code());
      return;
    }
    emit_transcription_updated(app, id);
  }
  (void)set_transcription_phase(store, id, Phase::Completed,
                                warning ? std::optional<std::string_view>(*warning) : std::nullopt);
}

namespace {

// The recognition step; true when it ended with every segment stored and the job polishing.
bool recognise_segments(shell::AppContext& app, MeetingRecordingState& state, const std::string& id,
                        const std::filesystem::path& audio, const core::CancellationToken& token) {
  auto& store = *state.transcription_store;
  const auto fail_with = [&](std::string_view code) {
    (void)set_transcription_phase(store, id, Phase::Failed, code);
  };
  auto settings = read_settings(app);
  if (!settings) {
    // Unreadable voice settings would leave the job "recognizing" with no task behind it.
    fail_with("meeting_transcription_settings_failed");
    return false;
  }
  // The engine mode is read at the start of the run, so a change of settings during the run does
  // not affect it.
  auto route = resolve_route(app, settings->engine_mode);
  if (!route) {
    fail_with(route.error().code());
    core::log::error(kTranscriptionModule)
        .kv("target", "meeting_transcription")
        .kv("action", "route")
        .kv("record_id", id)
        .kv("status", "error")
        .kv("code", route.error().code());
    return false;
  }
  auto voice_store = app.find<voice::VoiceStore>();
  // Needs provider and model from the route, so it must come before the route is moved into
  // build_speech_provider. The voice store is used unchecked because resolve_route fails when
  // there is none.
  auto hotwords = voice::snapshot_voice_hotwords(*voice_store, route->provider, route->model);
  auto provider = voice::build_speech_provider(std::move(*route));
  if (!provider) {
    fail_with(provider.error().code);
    return false;
  }

  // Every error ending from here on: a job still recognizing shows the general code, the cause is logged.
  const auto failure_path = [&](std::string_view cause) {
    auto status = load_transcription_status(store, id);
    // A caller that has already written failed or cancelled with its own code keeps that code, and
    // nothing is logged here. The general code is written only while the phase is still
    // recognizing.
    if (status && *status && (*status)->phase == Phase::Recognizing) {
      (void)set_transcription_phase(store, id, token.is_cancelled() ? Phase::Cancelled : Phase::Failed,
                                    "meeting_transcription_failed");
      log_recognize_failure(id, cause);
    }
    return false;
  };
  auto status = load_transcription_status(store, id);
  if (!status) return failure_path(status.error().code());
  if (!*status) return failure_path("meeting_transcription_not_found");
  // Raw rows are numbered from 0 without gaps, so their count is also the index of the next
  // segment: with 5 stored (0 to 4), the run resumes at 5.
  const auto resume_at = (*status)->completed_segments;
  auto source = open_transcription_source(audio, token, resume_at);
  if (!source) return failure_path(source.error().code());

  std::uint32_t n = resume_at;
  while (true) {
    // The id becomes part of a file name below, so it is checked before any path is built from it.
    if (!is_valid_segment_record_id(id)) {
      fail_with("meeting_transcription_job_id_invalid");
      return failure_path("meeting_transcription_job_id_invalid");
    }
    auto first = next_transcription_sample(**source);
    if (!first) {
      const auto& code = first.error().code();
      (void)set_transcription_phase(store, id, token.is_cancelled() ? Phase::Cancelled : Phase::Failed, code);
      return failure_path(code);
    }
    // No sample and no error means the audio has ended.
    if (!*first) break;
    std::error_code ec;
    std::filesystem::create_directories(state.transcription_temp_dir, ec);
    const auto name = id + "-" + std::to_string((*source)->next_segment);
    const auto part = state.transcription_temp_dir / (name + ".wav.part");
    const auto final_path = state.transcription_temp_dir / (name + ".wav");
    // A failed directory creation is turned into a segment error, so that both failures share the
    // clean-up below.
    core::Result<TranscriptionSegment> segment =
        ec ? core::Result<TranscriptionSegment>(core::fail("meeting_transcription_temp_failed"))
           : write_segment_wav(**first, **source, part, final_path);
    if (!segment) {
      // The failure may have come before or after the file got its final name, so both names are
      // removed. The error_code overload keeps a missing file from throwing.
      std::filesystem::remove(part, ec);
      std::filesystem::remove(final_path, ec);
      const auto& code = segment.error().code();
      (void)set_transcription_phase(store, id, token.is_cancelled() ? Phase::Cancelled : Phase::Failed, code);
      return failure_path(code);
    }
    // Deletes the segment's WAV file at the end of each pass, including the early returns between
    // here and there, so the audio piece does not outlive its transcription.
    struct Cleanup {
      const TranscriptionSegment& segment;
      ~Cleanup() { remove_segment_file(segment); }
    } cleanup{*segment};
    auto now = load_transcription_status(store, id);
    if (!now || !*now) return failure_path(now ? "meeting_transcription_not_found" : now.error().code());
    // The planned total is an estimate, and the store refuses a raw index that is not below it.
    // With a total of 3 and n = 3, the total becomes 4 before the text is stored.
    if (n >= (*now)->total_segments) {
      if (auto raised = set_total_segments(store, id, n + 1); !raised)
        return failure_path(raised.error().code());
    }
    auto heard = (*provider)->transcribe({segment->path, hotwords, std::nullopt, token});
    // Comes before the result is examined: a cancelled call may have returned an error or a text,
    // and neither should decide the phase.
    if (token.is_cancelled()) {
      (void)set_transcription_phase(store, id, Phase::Cancelled, "meeting_transcription_cancelled");
      return false;
    }
    std::string text;
    if (heard) {
      text = heard->text;
    } else if (heard.error().code != "voice_transcript_empty") {
      (void)set_transcription_phase(store, id, Phase::Failed, heard.error().code);
      core::log::error(kTranscriptionModule)
          .kv("target", "meeting_transcription")
          .kv("action", "asr")
          .kv("record_id", id)
          .kv("index", n)
          .kv("code", heard.error().code);
      return false;
    }
    // A silent minute is stored as an empty text, so that one quiet minute neither fails the job nor
    // makes every resume fail at the same place.
    if (core::trim_white_space(text).empty()) text.clear();
    // This row is the checkpoint: if the run ends after it, the next one starts at the following
    // segment.
    if (auto stored = store_segment_text(store, id, n, "raw", text); !stored)
      return failure_path(stored.error().code());
    // The page's count rises with every stored segment, not only at the end of an hour's run.
    emit_transcription_updated(app, id);
    ++n;
  }
  // n began at the resume point, so zero means that neither this run nor an earlier one stored a
  // segment.
  if (n == 0) {
    fail_with("voice_transcript_empty");
    return false;
  }
  // Reads all raw rows, not just those of this run, since a resumed job may have its speech in the
  // earlier segments.
  auto raw = read_raw_segment_texts(store, id);
  if (!raw) return failure_path(raw.error().code());
  bool any_text = false;
  for (const auto& t : *raw) any_text = any_text || !core::trim_white_space(t).empty();
  if (!any_text) {
    fail_with("voice_transcript_empty");
    return false;
  }
  // Lowers an estimate that was too high to the real count. Otherwise polish_transcription would
  // find fewer segments than planned and refuse the job as incomplete.
  if (auto fixed = set_total_segments(store, id, n); !fixed) return failure_path(fixed.error().code());
  if (auto moved = set_transcription_phase(store, id, Phase::Polishing, std::nullopt); !moved)
    return failure_path(moved.error().code());
  return true;
}

}  // namespace

void run_transcription_job(shell::AppContext& app, std::shared_ptr<MeetingRecordingState> state,
                           std::string record_id, std::filesystem::path audio, core::CancellationToken token,
                           bool recognise) {
  // Sends the closing event from its destructor, so it goes out on every return path and after the
  // last phase has been written.
  struct Announce {
    shell::AppContext& app;
    const std::string& id;
    ~Announce() { emit_transcription_updated(app, id); }
  } announce{app, record_id};
  // Without recognise the stored raw texts are polished straight away, which serves a retry after
  // a failed polishing.
  if (recognise && !recognise_segments(app, *state, record_id, audio, token)) return;
  polish_transcription(app, *state, record_id, token);
}

}  // namespace tavolet::meeting
