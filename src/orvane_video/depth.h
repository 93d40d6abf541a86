#pragma once
// Depth images through 8-bit colour video. DepthToColour places each 16-bit
// depth value d on a cycle of 1530 hue positions, s = (d - min) * 1529 /
// (max - min) (red, yellow, green, cyan, blue, magenta, back to red), and emits
// the colour image as I420; ColourToDepth turns a decoded I420 frame back into
// depth from which channel is largest: d = s * (max - min) / 1529 + min.
//
// Both directions are one pass per pixel between the image library's RGB <->
// I420 conversions. The float arithmetic, the order in which overlapping hue
// segments and channel tests overwrite each other, and the rounding are those
// of the whole-matrix form the converters started from, so the bytes are the
// same; a depth value (or a colour) maps to its result through a table built
// once per depth range.
//
// Sizes come from the sender's DataShape: a converter takes only frames of its
// own size, with both sides even (I420 halves them) and at most kMaxFrameSide
// and kMaxFramePixels, and allocates its matrices at the first frame it takes,
// so a DataShape alone never sizes an allocation.
//
// Each converter serves one stream and is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cvbind/mat.h"
#include "cvbind/window.h"
#include "orvane_error/error.h"
#include "qox_data_vision.pb.h"

namespace orvane_video {

using orvane_error::Error;

// The largest side and area a depth stream may have. The video encoders take
// no side beyond 16384, and 2^26 pixels (above 8K UHD's 33 M) bounds one
// converter's matrices to a few hundred MB whatever a peer announces.
inline constexpr int kMaxFrameSide = 16384;
inline constexpr int64_t kMaxFramePixels = int64_t{1} << 26;

class DepthToColour {
 public:
  DepthToColour(int width, int height, bool show);
  ~DepthToColour();
  DepthToColour(const DepthToColour&) = delete;
  DepthToColour& operator=(const DepthToColour&) = delete;

  // Replaces Data (width x height little-endian 16-bit values) by the I420
  // colour frame and writes the range used into Min and Max: the sample's own,
  // or its smallest and largest value when both are 0. Only the low 16 bits of
  // Min and Max take part. Failures leave the sample unchanged: the binding's
  // "empty byte array" for empty Data; a frame that is not the stream's size,
  // has an odd or too large size, or holds fewer bytes than it needs.
  Error ToColour(qox::data::ImageSample* sample);
  // The hue-cycle colouring of a 16-bit depth matrix of the stream's size into
  // an 8-bit RGB one (made or resized as needed).
  Error colorizeDepthFast(cvbind::Mat depth, cvbind::Mat* dst, uint16_t min, uint16_t max);

  bool mShow = false;
  cvbind::Mat mColorisedRGB;  // the last frame's colours; empty until the first
  cvbind::Mat mColorisedYUV;  // the last frame as I420
  std::optional<cvbind::Window> mColorised;

 private:
  int mWidth, mHeight;
  // RGB of every 16-bit depth value for the range mColoursFor.
  std::vector<uint8_t> mColours;
  std::optional<std::pair<uint16_t, uint16_t>> mColoursFor;
};

class ColourToDepth {
 public:
  ColourToDepth(int width, int height, bool show);
  ~ColourToDepth();
  ColourToDepth(const ColourToDepth&) = delete;
  ColourToDepth& operator=(const ColourToDepth&) = delete;

  // Replaces Data (an I420 frame of the stream's size) by the 16-bit depth
  // image for the sample's Min and Max (low 16 bits). Failures (code
  // orvane_error::Code::DepthDecodeFailed) leave the sample unchanged: "error creating Mat
  // from bytes: empty byte array" for empty Data; a frame that is not the
  // stream's size, has an odd or too large size, or is short.
  Error ToDepth(qox::data::ImageSample* sample);
  // I420 matrix (height * 3 / 2 rows) -> 16-bit depth matrix (made or resized
  // as needed).
  Error colorToDepthFast(cvbind::Mat i420, cvbind::Mat* dst, uint16_t min, uint16_t max);

  int mWidth, mHeight;
  bool mShow = false;
  cvbind::Mat mRgbMat;    // the last frame as RGB; empty until the first
  cvbind::Mat mDepthMat;  // the last frame's depth
  std::optional<cvbind::Window> mColorised, mDecolorised, mMask1, mMask2, mMask3;

 private:
  void ShowViews(uint16_t max);

  // Depth of every hue position 0..1529 for the range mDepthsFor.
  std::vector<uint16_t> mDepths;
  std::optional<std::pair<uint16_t, uint16_t>> mDepthsFor;
};

std::unique_ptr<DepthToColour> NewDepthToColour(int width, int height, bool show);
std::unique_ptr<ColourToDepth> NewColourToDepth(int width, int height, bool show);

}  // namespace orvane_video
