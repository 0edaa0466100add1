/*
 * Takes an uploaded WAV through parse_wav to a PocketSphinx decoder and sends the text back as
 * JSON. decoding_ is held for a whole recognition, heard_mutex_ just for the short append to the
 * two logs, so reading the logs does not wait for a decoder. Uploads answered with 400 leave no
 * entry in either log.
 */
#include "support/pocketsphinx_server.h"

#include <chrono>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <nlohmann/json.hpp>

#include "support/speech_audio.h"

namespace tavolet::test_support {

std::unique_ptr<PocketSphinxServer> PocketSphinxServer::start(PocketSphinxModel model) {
  auto http = FakeHttpServer::start();
  if (!http) return nullptr;
  std::unique_ptr<PocketSphinxServer> server(new PocketSphinxServer(std::move(http), std::move(model)));
  auto* self = server.get();
  server->server_->on("POST", "/v1/audio/transcriptions", [self](const RecordedRequest& request) {
    const RecordedPart* file = nullptr;
    // The loop does not stop at a match, so the last part named "file" wins.
    for (const auto& part : request.parts)
      if (part.name == "file") file = &part;
    if (!file) return FakeReply::json(400, R"({"error":{"message":"no file part"}})");
    auto audio = parse_wav(file->content);
    if (!audio || audio->sample_rate != 16000)
      return FakeReply::json(400, R"({"error":{"message":"16 kHz mono 16-bit WAV expected"}})");
    auto text = self->recognise(audio->samples);
    {
      // Both logs grow under one lock, which keeps entry i of one matched to entry i of the other.
      std::lock_guard lock(self->heard_mutex_);
      self->heard_.push_back(text);
      self->answered_at_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    }
    return FakeReply::json(200, nlohmann::json{{"text", text}}.dump());
  });
  return server;
}

std::string PocketSphinxServer::recognise(const std::vector<std::int16_t>& samples) {
  std::lock_guard lock(decoding_);
  err_set_logfp(nullptr);
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model_.acoustic_model.c_str(), "-dict",
                                 model_.dictionary.c_str(), "-jsgf", model_.grammar.c_str(), "-samprate",
                                 "16000", static_cast<char*>(nullptr));
  if (!config) return {};
  ps_decoder_t* decoder = ps_init(config);
  std::string text;
  if (decoder) {
    ps_start_utt(decoder);
    // The last argument says this is the whole utterance, so the decoder can normalise over all of
    // it.
    ps_process_raw(decoder, samples.data(), samples.size(), FALSE, TRUE);
    ps_end_utt(decoder);
    std::int32_t score = 0;
    // The hypothesis belongs to the decoder and must be copied before ps_free.
    if (const char* hypothesis = ps_get_hyp(decoder, &score)) text = hypothesis;
    ps_free(decoder);
  }
  cmd_ln_free_r(config);
  return text;
}

}  // namespace tavolet::test_support
