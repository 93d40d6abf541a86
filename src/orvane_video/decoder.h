#pragma once
// Video decoder of one received image stream. Each decoded frame goes back into
// the sample as I420 bytes or, once the host has lent a texture block for the
// stream, straight into that block as 4-byte pixels (see texture.h for the
// formula; channel order 0 is B, G, R, A, any other R, G, B, A; rows packed,
// row 0 at the top).
//
// Used by one thread at a time (the one delivering the stream's messages); the
// host may read the block while it is written, nothing orders the two.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "orvane_error/error.h"
#include "orvane_msgs/records.h"
#include "orvane_video/codec.h"
#include "qox_data_vision.pb.h"

namespace orvane_video {

using orvane_error::Error;
using Compression = qox::data::ImageSample::CompressionFormatEnum;

class VideoDecoder {
 public:
  // Decodes the sample's packet, opening the codec first when needed, and
  // rewrites Data and Compression (RAW). With a texture for a non-depth image
  // the first block seen stays bound for the decoder's life; the frame during
  // which it is bound is not written into it, every later one is, provided the
  // block holds width x height x 4 bytes of that frame (otherwise the frame is
  // delivered as I420 bytes). Failures: 49 (open), 45 (packet refused), 47 (no
  // frame); the sample is then unchanged.
  Error Decode(qox::data::ImageSample* sample, const orvane_msgs::MemMappedTexture* texture);
  // Opens the codec for the compression with the first packet as extra data.
  Error InitDecoder(std::string_view packet, int32_t width, int32_t height, Compression compression);

  // Whether the codec has been opened (an InitDecoder succeeded).
  bool IsOpen() const { return mOpened; }
  // FFmpeg's id of the codec chosen at the last opening (kCodecH264, ...); 0 before any.
  int32_t CodecId() const { return mCodec.codec; }
  // Whether a host texture block is bound.
  bool HasTexture() const { return mCodec.textureBufferSet; }

 private:
  ffmpeg_decoder mCodec;
  bool mOpened = false;
  std::span<uint8_t> mTexture;  // the bound host block (not owned)
  // Frame size of the last "block too small" line, so it is logged once per size.
  int64_t mLoggedSmallBlockFor = -1;
};

// A decoder that is not yet opened, with no texture.
std::unique_ptr<VideoDecoder> NewVideoDecoder();

}  // namespace orvane_video
