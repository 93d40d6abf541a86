#pragma once
// Video encoder of one image stream: raw I420 frames in, one packet per frame
// out, every frame an intra picture, tuned for the lowest latency.
//
// Used by one thread at a time (the one sending the stream's samples).

#include <cstdint>
#include <memory>
#include <utility>

#include "orvane_error/error.h"
#include "orvane_video/codec.h"
#include "qox_data_vision.pb.h"

namespace orvane_video {

using orvane_error::Error;
using Compression = qox::data::ImageSample::CompressionFormatEnum;

class VideoEncoder {
 public:
  VideoEncoder() = default;
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Encodes the sample's I420 frame of DataShape [width, height] and replaces
  // Data with the packet and Compression with mFormat. Failures leave the
  // sample as it was: 55 for a DataShape without two entries or Data shorter
  // than the frame, 51 for another size than the encoder's, 48 when the frame
  // is refused, 46 when no packet comes out.
  Error Encode(qox::data::ImageSample* sample, int bitrate);
  // Drains and frees the FFmpeg objects; always none. Safe to repeat.
  Error Close();

  ffmpeg_encoder mCodec;
  Compression mFormat = qox::data::ImageSample::VP8;
  int mWidth = 0, mHeight = 0;
  int mBitrate = 0;  // bits per second; bookkeeping only once opened
};

// The codec comes from the environment variable CODEC ("VP8", "VP9", "H264",
// "H265"); when it is empty, VP8 with preferVP8, else VP9. Width and height
// must be even and non-zero. Failure: Code::EncoderStartFailed "error starting a new encoder".
std::pair<std::unique_ptr<VideoEncoder>, Error> NewVideoEncoder(uint32_t width, uint32_t height, bool preferVP8,
                                                                int bitrate);

}  // namespace orvane_video
