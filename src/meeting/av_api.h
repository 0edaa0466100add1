// FFmpeg's decoding and resampling libraries, loaded at the first transcription (or audio import) instead
// of at every start: nothing decodes while the pet idles, and mapping libavcodec with its own dependencies
// would keep them resident all day. They are never unloaded. The names are the libraries', so the calls
// read as they would linked; only the headers are build dependencies.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace tavolet::meeting {

#define TAVOLET_AV_FUNCTIONS(X)    \
  X(av_log_set_level)              \
  X(av_malloc)                     \
  X(av_free)                       \
  X(av_freep)                      \
  X(av_strdup)                     \
  X(av_sample_fmt_is_planar)       \
  X(av_get_packed_sample_fmt)      \
  X(avio_alloc_context)            \
  X(avio_context_free)             \
  X(avformat_alloc_context)        \
  X(av_find_input_format)          \
  X(avformat_open_input)           \
  X(avformat_find_stream_info)     \
  X(avformat_close_input)          \
  X(av_read_frame)                 \
  X(avcodec_find_decoder)          \
  X(avcodec_alloc_context3)        \
  X(avcodec_parameters_to_context) \
  X(avcodec_open2)                 \
  X(avcodec_free_context)          \
  X(avcodec_send_packet)           \
  X(avcodec_receive_frame)         \
  X(av_packet_alloc)               \
  X(av_packet_free)                \
  X(av_packet_unref)               \
  X(av_frame_alloc)                \
  X(av_frame_free)                 \
  X(av_frame_unref)                \
  X(swr_alloc_set_opts2)           \
  X(swr_init)                      \
  X(swr_free)                      \
  X(swr_get_out_samples)           \
  X(swr_convert)

struct AvApi {
#define TAVOLET_AV_MEMBER(name) decltype(&::name) name = nullptr;
  TAVOLET_AV_FUNCTIONS(TAVOLET_AV_MEMBER)
#undef TAVOLET_AV_MEMBER
};

// The loaded libraries, or null when one of them or one of its functions is missing.
const AvApi* av_api();

}  // namespace tavolet::meeting
