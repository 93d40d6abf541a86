#pragma once
// Depth images through 8-bit colour video. DepthToColour places each 16-bit
// depth value d on a cycle of 1530 hue positions, s = (d - min) * 1529 /
// (max - min) (red, yellow, green, cyan, blue, magenta, back to red), and emits
// the colour image as I420; ColourToDepth turns a decoded I420 frame back into
// depth from which channel is largest: d = s * (max - min) / 1529 + min.
// Every step is a whole-matrix operation of the image binding; the work
// matrices are made once per stream.
//
// Each converter serves one stream and is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>

#include "cvbind/mat.h"
#include "cvbind/window.h"
#include "orvane_error/error.h"
#include "qox_data_vision.pb.h"

namespace orvane_video {

using orvane_error::Error;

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
  // "empty byte array" for empty Data, and a frame that is not the stream's
  // size or holds fewer bytes than it needs.
  Error ToColour(qox::data::ImageSample* sample);
  // The hue-cycle colouring of a 16-bit depth matrix into an 8-bit RGB one.
  Error colorizeDepthFast(cvbind::Mat depth, cvbind::Mat* dst, uint16_t min, uint16_t max);

  bool Show = false;
  cvbind::Mat scaledMat;  // hue positions of the current frame
  cvbind::Mat zeroMat, onesMat, mat510, mat1020, mat1529;  // 0, 255, 510, 1020, 1529
  cvbind::Mat colorisedRGB;
  cvbind::Mat colorisedYUV;
  cvbind::Mat combinedFloat;
  cvbind::Mat subtracted;
  cvbind::Mat pr, pb, pg;
  cvbind::Mat mask;
  std::optional<cvbind::Window> colorised;

 private:
  int width_, height_;
};

class ColourToDepth {
 public:
  ColourToDepth(int width, int height, bool show);
  ~ColourToDepth();
  ColourToDepth(const ColourToDepth&) = delete;
  ColourToDepth& operator=(const ColourToDepth&) = delete;

  // Replaces Data (an I420 frame of the stream's size) by the 16-bit depth
  // image for the sample's Min and Max (low 16 bits). Failures leave the sample
  // unchanged: "error creating Mat from bytes: empty byte array" for empty
  // Data, and a frame that is not the stream's size or is short.
  Error ToDepth(qox::data::ImageSample* sample);
  // I420 matrix (height * 3 / 2 rows) -> 16-bit depth matrix.
  Error colorToDepthFast(cvbind::Mat i420, cvbind::Mat* dst, uint16_t min, uint16_t max);

  int width, height;
  bool Show = false;
  cvbind::Mat rgbMat;
  cvbind::Mat depthMat;
  cvbind::Mat R_GE_G, R_GE_B, G_GE_B, R_GE_GB, G_LT_B, G_GE_R, B_GE_G, B_GE_R, Check1, Check2, Check3, Check4;
  cvbind::Mat subtracted, subtracted2, subtracted4, C2DresultF;
  std::optional<cvbind::Window> colorised, decolorised, mask1, mask2, mask3;
};

std::unique_ptr<DepthToColour> NewDepthToColour(int width, int height, bool show);
std::unique_ptr<ColourToDepth> NewColourToDepth(int width, int height, bool show);

}  // namespace orvane_video
