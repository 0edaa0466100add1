#include "meeting/audio_decoder.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "meeting/av_api.h"

namespace tavolet::meeting {

namespace {
// Only reached once opening found the libraries loaded.
const AvApi& lib() {
  return *av_api();
}
}  // namespace

namespace {

constexpr int kReadBufferBytes = 64 * 1024;

int read_file(void* opaque, std::uint8_t* buffer, int size) {
  auto* file = static_cast<std::FILE*>(opaque);
  const auto got = std::fread(buffer, 1, static_cast<std::size_t>(size), file);
  if (got == 0) return std::ferror(file) ? AVERROR(EIO) : AVERROR_EOF;
  return static_cast<int>(got);
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  auto* file = static_cast<std::FILE*>(opaque);
  if (whence == AVSEEK_SIZE) {
    const auto here = std::ftell(file);
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    const auto size = std::ftell(file);
    std::fseek(file, here, SEEK_SET);
    return size;
  }
  whence &= ~AVSEEK_FORCE;
  if (std::fseek(file, static_cast<long>(offset), whence) != 0) return -1;
  return std::ftell(file);
}

// The one demuxer of a kind, by the name's extension (an M4A that holds a raw ADTS stream is read as the
// AAC it is, as the import stores it); null for a name of no kind, which the content then decides among
// the kinds' demuxers alone. Letting the library guess among all its formats would let any of them read
// the file: a playlist behind an ID3 tag, named .mp3, would make it open the addresses and files the
// playlist names.
const char* demuxer_of(const std::string& name, std::FILE* file) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return nullptr;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == "wav") return "wav";
  if (ext == "mp3") return "mp3";
  if (ext == "aac") return "aac";
  if (ext != "m4a" && ext != "mp4" && ext != "mov") return nullptr;
  unsigned char lead[2] = {0, 0};
  const long here = std::ftell(file);
  const bool read = std::fread(lead, 1, 2, file) == 2;
  std::fseek(file, here, SEEK_SET);
  return read && lead[0] == 0xFF && (lead[1] & 0xF6) == 0xF0 ? "aac" : "mov";
}

constexpr const char* kKindDemuxers = "wav,mp3,mov,mp4,m4a,3gp,3g2,mj2,aac";

// The demuxer may read the one file it was given and nothing else: every further open is refused.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// One sample of channel `ch`, frame `i`, of a decoded frame in any of the library's sample formats.
float sample_at(const AVFrame& frame, int ch, int i, int channels) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = lib().av_sample_fmt_is_planar(format) != 0;
  const std::uint8_t* base = planar ? frame.extended_data[ch] : frame.extended_data[0];
  const int index = planar ? i : i * channels + ch;
  switch (lib().av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      return (static_cast<float>(base[index]) - 128.0F) / 128.0F;
    case AV_SAMPLE_FMT_S16:
      return static_cast<float>(reinterpret_cast<const std::int16_t*>(base)[index]) / 32768.0F;
    case AV_SAMPLE_FMT_S32:
      return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int32_t*>(base)[index]) /
                                2147483648.0);
    case AV_SAMPLE_FMT_S64:
      return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int64_t*>(base)[index]) /
                                9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT:
      return reinterpret_cast<const float*>(base)[index];
    case AV_SAMPLE_FMT_DBL:
      return static_cast<float>(reinterpret_cast<const double*>(base)[index]);
    default:
      return 0.0F;
  }
}

bool known_format(int format) {
  switch (lib().av_get_packed_sample_fmt(static_cast<AVSampleFormat>(format))) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_DBL:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Where opening a file for decoding stopped: its container or track, or the track's decoder.
enum class AudioOpenFailure { container, no_audio_track, decoder };

struct AudioDecoder::Impl {
  std::FILE* file = nullptr;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  bool owns_file = true;

  ~Impl() {
    lib().av_frame_free(&frame);
    lib().av_packet_free(&packet);
    lib().avcodec_free_context(&codec);
    lib().avformat_close_input(&format);
    if (io) {
      lib().av_freep(&io->buffer);
      lib().avio_context_free(&io);
    }
    if (file && owns_file) std::fclose(file);
  }

  // Opens the container of `file` through our reader with the demuxer that the extension of `name` names
  // (or, for a name of no kind, one of the kinds' demuxers), no protocol and no other file, and finds the
  // first track whose parameters are audio parameters.
  std::optional<AudioOpenFailure> open_audio_track(const std::string& name) {
    const char* demuxer = demuxer_of(name, file);
    const AVInputFormat* input = demuxer ? lib().av_find_input_format(demuxer) : nullptr;
    if (demuxer && !input) return AudioOpenFailure::container;
    auto* buffer = static_cast<std::uint8_t*>(lib().av_malloc(kReadBufferBytes));
    if (!buffer) return AudioOpenFailure::container;
    io = lib().avio_alloc_context(buffer, kReadBufferBytes, 0, file, read_file, nullptr, seek_file);
    if (!io) {
      lib().av_free(buffer);
      return AudioOpenFailure::container;
    }
    format = lib().avformat_alloc_context();
    if (!format) return AudioOpenFailure::container;
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = refuse_nested_open;
    format->format_whitelist = lib().av_strdup(input ? input->name : kKindDemuxers);
    format->protocol_whitelist = lib().av_strdup("none");
    if (!format->format_whitelist || !format->protocol_whitelist) return AudioOpenFailure::container;
    if (lib().avformat_open_input(&format, name.c_str(), input, nullptr) < 0) {
      format = nullptr;  // freed by the failed open
      return AudioOpenFailure::container;
    }
    if (lib().avformat_find_stream_info(format, nullptr) < 0) return AudioOpenFailure::container;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        stream = static_cast<int>(i);
        return std::nullopt;
      }
    }
    return AudioOpenFailure::no_audio_track;
  }

  const AVCodecParameters& track() const { return *format->streams[stream]->codecpar; }

  // A decoder for the track, with a packet and a frame to decode into.
  std::optional<AudioOpenFailure> open_track_decoder() {
    const auto* decoder = lib().avcodec_find_decoder(track().codec_id);
    if (!decoder) return AudioOpenFailure::decoder;
    codec = lib().avcodec_alloc_context3(decoder);
    if (!codec || lib().avcodec_parameters_to_context(codec, &track()) < 0 ||
        lib().avcodec_open2(codec, decoder, nullptr) < 0)
      return AudioOpenFailure::decoder;
    packet = lib().av_packet_alloc();
    frame = lib().av_frame_alloc();
    if (!packet || !frame) return AudioOpenFailure::decoder;
    return std::nullopt;
  }
};

AudioDecoder::AudioDecoder(std::unique_ptr<Impl> impl, std::uint32_t rate)
    : impl_(std::move(impl)), rate_(rate) {}
AudioDecoder::~AudioDecoder() = default;

AudioDecodeResult<std::unique_ptr<AudioDecoder>> AudioDecoder::open(const std::filesystem::path& path) {
  // Without the libraries nothing can be decoded.
  if (!av_api()) return std::unexpected(AudioDecodeError::unsupported_codec);
  auto impl = std::make_unique<Impl>();
  impl->file = std::fopen(path.c_str(), "rb");
  if (!impl->file) return std::unexpected(AudioDecodeError::file_missing);
  if (impl->open_audio_track(path.filename().string()))
    return std::unexpected(AudioDecodeError::invalid_audio);
  const auto* params = &impl->track();
  if (params->sample_rate < 1 || params->sample_rate > 192000)
    return std::unexpected(AudioDecodeError::invalid_audio);
  if (impl->open_track_decoder()) return std::unexpected(AudioDecodeError::unsupported_codec);
  const auto rate = static_cast<std::uint32_t>(params->sample_rate);
  return std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(impl), rate));
}

std::uint32_t AudioDecoder::declared_channels() const {
  const int n = impl_->format->streams[impl_->stream]->codecpar->ch_layout.nb_channels;
  return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

AudioDecodeResult<std::size_t> AudioDecoder::drain(std::vector<float>& mono) {
  std::size_t appended = 0;
  while (true) {
    const int got = lib().avcodec_receive_frame(impl_->codec, impl_->frame);
    if (got == AVERROR(EAGAIN)) return appended;
    if (got == AVERROR_EOF) {
      drained_ = true;
      return appended;
    }
    if (got < 0) return std::unexpected(AudioDecodeError::decode_failed);
    const AVFrame& frame = *impl_->frame;
    const int channels = frame.ch_layout.nb_channels;
    if (channels < 1 || channels > 8 || frame.sample_rate != static_cast<int>(rate_) ||
        !known_format(frame.format)) {
      lib().av_frame_unref(impl_->frame);
      return std::unexpected(AudioDecodeError::invalid_audio);
    }
    for (int i = 0; i < frame.nb_samples; ++i) {
      float sum = -0.0F;
      for (int ch = 0; ch < channels; ++ch) sum += sample_at(frame, ch, i, channels);
      mono.push_back(sum / static_cast<float>(channels));
    }
    appended += static_cast<std::size_t>(frame.nb_samples);
    lib().av_frame_unref(impl_->frame);
  }
}

AudioDecodeResult<std::optional<std::size_t>> AudioDecoder::read_frames(std::vector<float>& mono) {
  if (drained_) return std::nullopt;
  if (eof_sent_) {
    auto rest = drain(mono);
    if (!rest) return std::unexpected(rest.error());
    if (*rest == 0 && drained_) return std::nullopt;
    return *rest;
  }
  const int read = lib().av_read_frame(impl_->format, impl_->packet);
  if (read == AVERROR_EOF) {
    eof_sent_ = true;
    if (lib().avcodec_send_packet(impl_->codec, nullptr) < 0)
      return std::unexpected(AudioDecodeError::decode_failed);
    auto rest = drain(mono);
    if (!rest) return std::unexpected(rest.error());
    if (*rest == 0 && drained_) return std::nullopt;
    return *rest;
  }
  if (read < 0) return std::unexpected(AudioDecodeError::decode_failed);
  if (impl_->packet->stream_index != impl_->stream) {
    lib().av_packet_unref(impl_->packet);
    return std::size_t{0};
  }
  const int sent = lib().avcodec_send_packet(impl_->codec, impl_->packet);
  lib().av_packet_unref(impl_->packet);
  if (sent < 0) return std::unexpected(AudioDecodeError::decode_failed);
  auto got = drain(mono);
  if (!got) return std::unexpected(got.error());
  return *got;
}

int audio_codec_id_aac() {
  return AV_CODEC_ID_AAC;
}
int audio_codec_id_mp3() {
  return AV_CODEC_ID_MP3;
}
int audio_codec_id_alac() {
  return AV_CODEC_ID_ALAC;
}

std::expected<AudioFrameCount, AudioCountError> count_audio_frames(
    std::FILE* file, std::string_view format_hint, const std::function<bool(const AudioTrackCodec&)>& accept) {
  using Failure = std::unexpected<AudioCountError>;
  if (!av_api()) return Failure(AudioCountError::codec_refused);
  AudioDecoder::Impl impl;
  impl.file = file;
  impl.owns_file = false;
  // With our own reader the name is only the probe's hint; the kind's extension is what it is told.
  if (auto failed = impl.open_audio_track("audio." + std::string(format_hint)))
    return Failure(*failed == AudioOpenFailure::no_audio_track ? AudioCountError::no_audio_track
                                                               : AudioCountError::container_unreadable);
  const auto* params = &impl.track();
  if (accept && !accept(AudioTrackCodec{static_cast<int>(params->codec_id), params->profile}))
    return Failure(AudioCountError::codec_refused);
  if (impl.open_track_decoder()) return Failure(AudioCountError::codec_refused);

  AudioFrameCount count{0, params->sample_rate > 0 ? static_cast<std::uint32_t>(params->sample_rate) : 0};
  auto decode_failure = [](int code) {
    return code == AVERROR_PATCHWELCOME ? AudioCountError::unsupported_feature
                                        : AudioCountError::packet_undecodable;
  };
  auto receive = [&]() -> std::optional<AudioCountError> {
    while (true) {
      const int got = lib().avcodec_receive_frame(impl.codec, impl.frame);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return std::nullopt;
      if (got < 0) return decode_failure(got);
      const auto frames = static_cast<std::uint64_t>(std::max(impl.frame->nb_samples, 0));
      const int rate = impl.frame->sample_rate;
      lib().av_frame_unref(impl.frame);
      if (count.frames > UINT64_MAX - frames) return AudioCountError::frame_overflow;
      count.frames += frames;
      count.sample_rate = rate > 0 ? static_cast<std::uint32_t>(rate) : 0;
    }
  };
  while (true) {
    const int read = lib().av_read_frame(impl.format, impl.packet);
    if (read == AVERROR_EOF) break;
    if (read < 0) return Failure(AudioCountError::packet_unreadable);
    if (impl.packet->stream_index != impl.stream) {
      lib().av_packet_unref(impl.packet);
      continue;
    }
    const int sent = lib().avcodec_send_packet(impl.codec, impl.packet);
    lib().av_packet_unref(impl.packet);
    if (sent < 0) return Failure(decode_failure(sent));
    if (auto failed = receive()) return Failure(*failed);
  }
  if (const int sent = lib().avcodec_send_packet(impl.codec, nullptr); sent < 0)
    return Failure(decode_failure(sent));
  if (auto failed = receive()) return Failure(*failed);
  return count;
}

}  // namespace tavolet::meeting
