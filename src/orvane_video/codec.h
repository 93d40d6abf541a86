#pragma once
// The wrapper layer over libavcodec: codec-state records that own the FFmpeg
// objects, and the C-callable functions that drive them. The functions never
// throw; they report FFmpeg statuses in their result or in the record, and print
// their own diagnostics to standard output or standard error (never to the log).
//
// A record is used by one thread at a time (its VideoEncoder's or
// VideoDecoder's caller).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace orvane_video {

// Deleters calling FFmpeg's own free functions.
struct CodecContextFree {
  void operator()(AVCodecContext* ctx) const noexcept;
};
struct FrameFree {
  void operator()(AVFrame* frame) const noexcept;
};
struct PacketFree {
  void operator()(AVPacket* packet) const noexcept;
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// FFmpeg codec ids of the four video formats.
inline constexpr int32_t kCodecH264 = 27;
inline constexpr int32_t kCodecVP8 = 139;
inline constexpr int32_t kCodecVP9 = 167;
inline constexpr int32_t kCodecH265 = 173;

struct ffmpeg_encoder {
  int32_t w = 0, h = 0;
  int32_t pixfmt = 0;  // planar YUV 4:2:0
  int32_t bitrate = 0;
  int32_t codec = 0;
  std::string numthreads;  // option "threads"
  std::string cpu_used;    // option "cpu-used"
  const AVCodec* c = nullptr;
  CodecContextPtr ctx;
  FramePtr f;
  PacketPtr pkt;
  int32_t pts = 0;  // the last stamp handed out
  int32_t recv = 0, send = 0;
  bool debug = false;
};

struct ffmpeg_decoder {
  int32_t w = 0, h = 0;  // size given at opening; the decoded frames may differ
  int32_t codec = 0;
  const AVCodec* c = nullptr;
  CodecContextPtr ctx;
  PacketPtr pkt;
  int32_t recv = 0, send = 0;
  FramePtr f;
  // The last frame laid out as I420 at its own size (frameW x frameH), when it
  // did not go to the texture block.
  std::vector<uint8_t> buffer;
  int32_t frameW = 0, frameH = 0;
  // The current packet followed by FFmpeg's zeroed input padding; reused.
  std::vector<uint8_t> packetBuffer;
  uint8_t* textureBuffer = nullptr;
  int64_t texSize = 0;
  int32_t channelOrder = 0;
  bool textureBufferSet = false;
  // Set by ffmpeg_decode: the last frame went into the texture block.
  bool textureWritten = false;
};

extern "C" {

// Encoder: returns avcodec_open2's status (negative: not usable).
int ffmpeg_enc_new(ffmpeg_encoder* e) noexcept;
// Encodes one frame, copied once into the encoder's reusable picture buffer;
// statuses land in e->send and e->recv.
void ffmpeg_encode(ffmpeg_encoder* e, const uint8_t* y, const uint8_t* u, const uint8_t* v, int ystride,
                   int uvstride) noexcept;
// Drains and frees the FFmpeg objects; a null record is allowed. Idempotent.
void ffmpeg_enc_close(ffmpeg_encoder* e) noexcept;
void initialize_codec_params(ffmpeg_encoder* e) noexcept;
void print_ffmpeg_error(int status, const char* option) noexcept;

// Decoder: (re)opens the codec with a copy of extradata; returns
// avcodec_open2's status. Objects of an earlier attempt are released first.
int ffmpeg_dec_new(ffmpeg_decoder* d, const uint8_t* extradata, int size) noexcept;
// Decodes one packet (copied into the padded buffer); statuses land in d->send
// and d->recv.
void ffmpeg_decode(ffmpeg_decoder* d, const uint8_t* packet, int size) noexcept;
// Binds a host block; frames are written into it only when it holds
// width x height x 4 bytes of that frame.
void set_texture_buffer(ffmpeg_decoder* d, uint8_t* block, int64_t size) noexcept;

}  // extern "C"

}  // namespace orvane_video
