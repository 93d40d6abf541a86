/*
 * Turns a compressed sample into a raw picture in place. Decode opens the codec on first use
 * through InitDecoder, runs ffmpeg_decode, then reads the statuses, frame size and texture flags
 * left in mCodec to choose between returning I420 bytes and leaving the picture in the host's
 * block. Failures return before the sample is first changed. A block is bound only after a decode,
 * so that order decides which frame reaches it first.
 */
#include "orvane_video/decoder.h"

#include <climits>
#include <string>

#include <fmt/format.h>

#include "orvane_perf/log.h"
#include "orvane_video/avutil/avutil.h"

using orvane_error::Code;

namespace orvane_video {
namespace {

std::string FormatName(int value) {
  // A value outside the enum has an empty name, so its number is shown instead.
  const std::string& name =
      qox::data::ImageSample::CompressionFormatEnum_Name(static_cast<Compression>(value));
  return name.empty() ? std::to_string(value) : name;
}

}  // namespace

std::unique_ptr<VideoDecoder> NewVideoDecoder() { return std::make_unique<VideoDecoder>(); }

Error VideoDecoder::InitDecoder(std::string_view packet, int32_t width, int32_t height, Compression compression) {
  mCodec.w = width;
  mCodec.h = height;
  switch (compression) {
    case qox::data::ImageSample::H264: mCodec.codec = kCodecH264; break;
    case qox::data::ImageSample::H265: mCodec.codec = kCodecH265; break;
    case qox::data::ImageSample::VP8: mCodec.codec = kCodecVP8; break;
    case qox::data::ImageSample::VP9: mCodec.codec = kCodecVP9; break;
    default:
      return orvane_error::WrapCustom(Code::DecoderOpenFailed,
                                      fmt::format("unrecognised video format {}", FormatName(compression)));
  }
  // A packet too long for an int is passed as size 0, which opens the codec without extra data
  // instead of with a truncated length.
  const int size = packet.size() > static_cast<size_t>(INT_MAX) ? 0 : static_cast<int>(packet.size());
  // On failure mOpened stays false, so the next Decode tries again with its own packet;
  // ffmpeg_dec_new first releases what this attempt left.
  if (ffmpeg_dec_new(&mCodec, reinterpret_cast<const uint8_t*>(packet.data()), size) < 0)
    return orvane_error::WrapCustom(Code::DecoderOpenFailed, "Decode Error: open codec failed");
  mOpened = true;
  return nullptr;
}

Error VideoDecoder::Decode(qox::data::ImageSample* sample, const orvane_msgs::MemMappedTexture* texture) {
  if (!sample) return orvane_error::WrapCustom(Code::DecoderRefusedPacket, "Decode Error: no image sample");
  if (!mOpened) {
    // With fewer than two shape entries the size is 0 x 0, which ffmpeg_dec_new ignores, leaving
    // the size to the stream.
    const int32_t width = sample->datashape_size() >= 2 ? static_cast<int32_t>(sample->datashape(0)) : 0;
    const int32_t height = sample->datashape_size() >= 2 ? static_cast<int32_t>(sample->datashape(1)) : 0;
    if (Error err = InitDecoder(sample->data(), width, height, sample->compression())) return err;
  }
  const std::string& data = sample->data();
  // Oversized packets are refused like empty ones (FFmpeg's sizes are int).
  const int size = data.size() > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(data.size());
  ffmpeg_decode(&mCodec, reinterpret_cast<const uint8_t*>(data.data()), size);
  // ErrorFromCode returns null for 0 and above, so its result may be dereferenced only under a
  // negative test like this one.
  if (mCodec.send < 0)
    return orvane_error::WrapCustom(Code::DecoderRefusedPacket,
                                    "Decode Error: Error while sending a packet to the decoder: " +
                                        avutil::ErrorFromCode(mCodec.send)->description() + "\n");
  // This includes AVERROR(EAGAIN): the decoder took the packet but has no picture to give yet.
  if (mCodec.recv < 0)
    return orvane_error::WrapCustom(Code::DecoderNoFrame,
                                    "Decode Error:  Error while receiving a frame from the decoder: " +
                                        avutil::ErrorFromCode(mCodec.recv)->description() + "\n");

  const bool depth = sample->imagetype() == qox::data::ImageSample::DEPTH;
  if (texture && depth) orvane_perf::Log("Texture buffer cannot be assigned for depth image type");
  if (texture && !depth) {
    bool boundNow = false;
    if (!mCodec.textureBufferSet) {
      orvane_perf::Log("ptr received {}", texture->Ptr.size());
      mTexture = texture->Ptr;
      mCodec.channelOrder = texture->ChannelOrder;
      set_texture_buffer(&mCodec, mTexture.data(), static_cast<int64_t>(mTexture.size()));
      orvane_perf::Log("Texture buffer assigned");
      boundNow = true;
    }
    if (mCodec.textureWritten || boundNow) {
      // The host reads the picture from its block (from the next frame on, when
      // the block was bound just now).
      sample->clear_data();
      sample->set_compression(qox::data::ImageSample::RAW);
      return nullptr;
    }
    // Bytes needed depend only on the pixel count, so that is the key: a 1280 x 720 frame gives
    // 921600 and needs 3686400 bytes, and repeats of it are not logged.
    const int64_t frame = int64_t{mCodec.frameW} * mCodec.frameH;
    if (mLoggedSmallBlockFor != frame) {
      mLoggedSmallBlockFor = frame;
      orvane_perf::Log("Texture buffer of {} bytes is too small for a {} x {} frame; delivering the frame as bytes",
                       mCodec.texSize, mCodec.frameW, mCodec.frameH);
    }
  }
  // ffmpeg_decode fills this buffer when it did not write to the block; a 640 x 480 frame takes
  // 460800 bytes.
  sample->set_data(mCodec.buffer.data(), mCodec.buffer.size());
  sample->set_compression(qox::data::ImageSample::RAW);
  // The bytes are I420 at the decoded size; a stream that changed size mid-way
  // says so, so that nobody reads them at the old size.
  if (sample->datashape_size() < 2 || sample->datashape(0) != static_cast<uint32_t>(mCodec.frameW) ||
      sample->datashape(1) != static_cast<uint32_t>(mCodec.frameH)) {
    // set_datashape needs existing entries, so a short shape is first padded with zeros.
    if (sample->datashape_size() < 2) sample->mutable_datashape()->Resize(2, 0);
    sample->set_datashape(0, static_cast<uint32_t>(mCodec.frameW));
    sample->set_datashape(1, static_cast<uint32_t>(mCodec.frameH));
  }
  return nullptr;
}

}  // namespace orvane_video
