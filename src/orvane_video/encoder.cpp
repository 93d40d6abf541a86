/*
 * Turns raw I420 images into compressed packets inside the same sample message. NewVideoEncoder
 * picks codec, thread count and speed from its arguments, the CPU count and the environment, then
 * opens the FFmpeg context held in the encoder. Encode checks a sample against the opened size,
 * passes its three planes to that context and overwrites the image with the resulting packet.
 * Errors come back as values, and a null Error means success.
 */
#include "orvane_video/encoder.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include "orvane_perf/log.h"
#include "orvane_video/avutil/avutil.h"

using orvane_error::Code;

namespace orvane_video {
namespace {

// FFmpeg's own encoder threads; more than 4 adds latency without speed at the
// frame sizes robots send.
constexpr unsigned kMaxThreads = 4;
// libvpx speed/quality trade-off: the fastest realtime settings, a little
// less aggressive on small machines whose few cores cannot absorb the cost of
// the coarser search.
constexpr const char* kCpuUsedSmall = "4";
constexpr const char* kCpuUsedLarge = "8";
constexpr unsigned kSmallMachineCpus = 4;
// FFmpeg's largest frame side we accept; larger frames cannot be I420 buffers
// of a sample anyway.
constexpr uint32_t kMaxSide = 16384;

// An unset variable and an empty one look the same to callers; the null test matters because a
// std::string must not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Luma plus two quarter-size chroma planes: 640 x 480 gives 307200 + 2 * 76800 = 460800 bytes. The
// 64-bit parameters widen the sides before they are multiplied.
size_t FrameBytes(uint64_t width, uint64_t height) { return width * height + 2 * ((width * height) / 4); }

}  // namespace

VideoEncoder::~VideoEncoder() { Close(); }

// Runs again from the destructor after an explicit call, and also on an encoder whose open failed
// or was never tried, so ffmpeg_enc_close has to accept all of these states.
Error VideoEncoder::Close() {
  ffmpeg_enc_close(&mCodec);
  return nullptr;
}

Error VideoEncoder::Encode(qox::data::ImageSample* sample, int bitrate) {
  try {
    // Only recorded here: the context keeps the bitrate it was given in NewVideoEncoder.
    mBitrate = bitrate;
    if (!sample) return orvane_error::WrapCustom(Code::EncodeFault, "panic occurred: no image sample");
    // Must precede the datashape(0) and datashape(1) reads; entries past the second are ignored.
    if (sample->datashape_size() < 2)
      return orvane_error::WrapCustom(
          Code::EncodeFault,
          fmt::format("panic occurred: DataShape holds {} entries, 2 needed", sample->datashape_size()));
    const uint32_t width = sample->datashape(0), height = sample->datashape(1);
    const size_t need = FrameBytes(width, height);
    const std::string& data = sample->data();
    // Keeps the plane pointers below within the buffer. Longer data passes and its surplus is
    // ignored.
    if (data.size() < need)
      return orvane_error::WrapCustom(Code::EncodeFault,
                                      fmt::format("panic occurred: image data holds {} bytes, {} x {} I420 needs {}",
                                                  data.size(), width, height, need));
    if (width != static_cast<uint32_t>(mWidth) || height != static_cast<uint32_t>(mHeight))
      return orvane_error::WrapCustom(Code::ImageWrongSize, "Incoming image is not of expected dimensions");

    const auto* y = reinterpret_cast<const uint8_t*>(data.data());
    // The planes lie back to back: at 640 x 480, U starts at byte 307200 and V at 384000.
    const auto* u = y + size_t{width} * height;
    const auto* v = u + (size_t{width} * height) / 4;
    ffmpeg_encode(&mCodec, y, u, v, static_cast<int>(width), static_cast<int>(width / 2));
    // The outcome of the call is left in mCodec; send is tested first so that a refused frame is
    // not reported as a missing packet.
    if (mCodec.send < 0)
      return orvane_error::WrapCustom(
          Code::EncoderRefusedFrame,
          "Error while sending a frame to encoder: " + avutil::ErrorFromCode(mCodec.send)->description() + "\n");
    if (mCodec.recv < 0)
      return orvane_error::WrapCustom(
          Code::EncoderNoPacket,
          "Error while receiving packet from decoder: " + avutil::ErrorFromCode(mCodec.recv)->description() + "\n");
    const AVPacket* packet = mCodec.pkt.get();
    if (packet->size <= 0) return orvane_error::WrapCustom(Code::EncoderNoPacket, "packet is empty");
    // The planes point into this same string, so it may be replaced only once encoding is over.
    // The bytes are copied, and the packet stays with mCodec.
    sample->set_data(packet->data, static_cast<size_t>(packet->size));
    sample->set_compression(mFormat);
    return nullptr;
  } catch (const std::exception& e) {
    return orvane_error::WrapCustom(Code::EncodeFault, fmt::format("panic occurred: {}", e.what()));
  } catch (...) {
    return orvane_error::WrapCustom(Code::EncodeFault, "panic occurred: unknown fault");
  }
}

std::pair<std::unique_ptr<VideoEncoder>, Error> NewVideoEncoder(uint32_t width, uint32_t height, bool preferVP8,
                                                                int bitrate) {
  try {
    auto enc = std::make_unique<VideoEncoder>();
    ffmpeg_encoder& c = enc->mCodec;
    // hardware_concurrency may return 0 when the count is unknown; that is treated as one CPU.
    // With 2 CPUs the settings become "2" threads and speed "4", with 16 they become "4" and "8".
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    c.numthreads = std::to_string(std::min(cpus, kMaxThreads));
    c.cpu_used = cpus < kSmallMachineCpus ? kCpuUsedSmall : kCpuUsedLarge;
    c.debug = Env("VERBOSE") == "1";
    c.w = static_cast<int32_t>(width);
    c.h = static_cast<int32_t>(height);
    enc->mWidth = c.w;
    enc->mHeight = c.h;
    enc->mBitrate = bitrate;
    c.pixfmt = 0;

    // A non-empty CODEC overrides preferVP8.
    std::string name = Env("CODEC");
    if (name.empty()) name = preferVP8 ? "VP8" : "VP9";
    if (name == "VP9") {
      orvane_perf::Log("Using VP9 codec - {} x {} @ {} bps", width, height, enc->mBitrate);
      // codec and mFormat must change together, since Encode labels each packet with mFormat.
      c.codec = kCodecVP9;
      enc->mFormat = qox::data::ImageSample::VP9;
    } else if (name == "H264") {
      orvane_perf::Log("Using H264 Codec codec - {} x {} @ {} bps", width, height, enc->mBitrate);
      c.codec = kCodecH264;
      enc->mFormat = qox::data::ImageSample::H264;
    } else if (name == "H265") {
      orvane_perf::Log("Using H265 Codec codec - {} x {} @ {} bps", width, height, enc->mBitrate);
      c.codec = kCodecH265;
      enc->mFormat = qox::data::ImageSample::H265;
    } else if (name == "VP8") {
      orvane_perf::Log("Using VP8 codec - {} x {} @ {} bps", width, height, enc->mBitrate);
      c.codec = kCodecVP8;
      enc->mFormat = qox::data::ImageSample::VP8;
    } else {
      // Any unrecognised name lands here, even when preferVP8 is false; the match is
      // case-sensitive, so "vp9" selects VP8.
      orvane_perf::Log("Using VP8 codec");
      c.codec = kCodecVP8;
      enc->mFormat = qox::data::ImageSample::VP8;
    }
    c.bitrate = enc->mBitrate;

    // I420 halves both sides for chroma, so odd sizes cannot be laid out.
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || width > kMaxSide || height > kMaxSide)
      return {nullptr, orvane_error::WrapCustom(Code::EncoderStartFailed, "error starting a new encoder")};
    // A failed open is released with the encoder object.
    if (ffmpeg_enc_new(&c) < 0)
      return {nullptr, orvane_error::WrapCustom(Code::EncoderStartFailed, "error starting a new encoder")};
    return {std::move(enc), nullptr};
  } catch (...) {
    return {nullptr, orvane_error::WrapCustom(Code::EncoderStartFailed, "error starting a new encoder")};
  }
}

}  // namespace orvane_video
