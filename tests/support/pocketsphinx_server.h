// A self-hosted OpenAI-compatible transcription server of our own on 127.0.0.1: "/v1/audio/transcriptions"
// takes the multipart upload of the protocol and answers {"text": ...} with what Debian's PocketSphinx
// hears in the "file" part (16 kHz mono 16-bit WAV). It decodes against a small JSGF grammar of the test
// sentences: with the open vocabulary PocketSphinx gets most of espeak-ng's words wrong, while the grammar
// still leaves the acoustic decision to it, so noise, silence or a damaged recording yield nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace tavolet::test_support {

struct PocketSphinxModel {
  std::filesystem::path acoustic_model;  // the en-us model folder (holds "mdef")
  std::filesystem::path dictionary;      // cmudict-en-us.dict
  std::filesystem::path grammar;         // a JSGF file
};

class PocketSphinxServer {
 public:
  // Null when the server cannot listen.
  static std::unique_ptr<PocketSphinxServer> start(PocketSphinxModel model);

  // The base address a self-hosted profile stores: "http://127.0.0.1:PORT/v1".
  std::string endpoint() const { return server_->origin() + "/v1"; }
  std::vector<RecordedRequest> requests() const { return server_->requests(); }

  // What each request was answered, in order.
  std::vector<std::string> heard() const {
    std::lock_guard lock(heard_mutex_);
    return heard_;
  }

  // When each request was answered, in wall-clock milliseconds since 1970, in order.
  std::vector<std::int64_t> answered_at() const {
    std::lock_guard lock(heard_mutex_);
    return answered_at_;
  }

  // The hypothesis of 16 kHz samples (empty when nothing matched); also what the route answers.
  std::string recognise(const std::vector<std::int16_t>& samples);

 private:
  PocketSphinxServer(std::unique_ptr<FakeHttpServer> server, PocketSphinxModel model)
      : server_(std::move(server)), model_(std::move(model)) {}
  std::unique_ptr<FakeHttpServer> server_;
  PocketSphinxModel model_;
  std::mutex decoding_;  // one decoder at a time; each request makes its own
  mutable std::mutex heard_mutex_;
  std::vector<std::string> heard_;
  std::vector<std::int64_t> answered_at_;
};

}  // namespace tavolet::test_support
