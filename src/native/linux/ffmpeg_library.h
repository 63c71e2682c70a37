// FFmpeg's libraries, opened on the first M4A encoding instead of at start: they bring some seventy libraries
// with them that an idle program never uses.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <expected>
#include <string>

namespace brunq::native {

#define BRUNQ_FFMPEG_FUNCTIONS(X)                                                                                  \
  X(avutil, av_log_set_callback)                                                                                   \
  X(avutil, av_log_format_line2)                                                                                   \
  X(avutil, av_strerror)                                                                                           \
  X(avutil, av_frame_alloc)                                                                                        \
  X(avutil, av_frame_free)                                                                                         \
  X(avutil, av_frame_get_buffer)                                                                                   \
  X(avutil, av_frame_make_writable)                                                                                \
  X(avutil, av_channel_layout_copy)                                                                                \
  X(avcodec, avcodec_find_encoder_by_name)                                                                         \
  X(avcodec, avcodec_alloc_context3)                                                                               \
  X(avcodec, avcodec_free_context)                                                                                 \
  X(avcodec, avcodec_open2)                                                                                        \
  X(avcodec, avcodec_parameters_from_context)                                                                      \
  X(avcodec, avcodec_send_frame)                                                                                   \
  X(avcodec, avcodec_receive_packet)                                                                               \
  X(avcodec, av_packet_alloc)                                                                                      \
  X(avcodec, av_packet_free)                                                                                       \
  X(avcodec, av_packet_rescale_ts)                                                                                 \
  X(avformat, av_guess_format)                                                                                     \
  X(avformat, avformat_alloc_output_context2)                                                                      \
  X(avformat, avformat_free_context)                                                                               \
  X(avformat, avformat_new_stream)                                                                                 \
  X(avformat, avformat_write_header)                                                                               \
  X(avformat, av_interleaved_write_frame)                                                                          \
  X(avformat, av_write_trailer)                                                                                    \
  X(avformat, avio_open)                                                                                           \
  X(avformat, avio_closep)

// The functions the encoder calls, each from the library of the major version it was built against.
struct FfmpegLibrary {
#define BRUNQ_FFMPEG_POINTER(lib, name) decltype(&::name) name = nullptr;
  BRUNQ_FFMPEG_FUNCTIONS(BRUNQ_FFMPEG_POINTER)
#undef BRUNQ_FFMPEG_POINTER
};

// Opens the libraries once per process and keeps them; later calls answer the same table, or the same error
// (the library or function that could not be found, with the loader's text).
std::expected<const FfmpegLibrary*, std::string> ffmpeg_library();

}  // namespace brunq::native
