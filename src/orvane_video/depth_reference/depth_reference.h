#pragma once
// The depth conversions as whole-matrix operations of the image binding, about
// thirty full-frame passes per frame. The library's converters compute the
// same float arithmetic per pixel; tests compare the two byte for byte and the
// benchmarks time one against the other. Not part of the library.

#include <cstdint>

#include "cvbind/mat.h"
#include "qox_data_vision.pb.h"

namespace orvane_video_reference {

// Frames must be of the converter's size, both even, with complete Data; no
// checks beyond empty Data (returns false, sample unchanged).
class DepthToColour {
 public:
  DepthToColour(int width, int height);
  ~DepthToColour();
  DepthToColour(const DepthToColour&) = delete;
  DepthToColour& operator=(const DepthToColour&) = delete;

  bool ToColour(qox::data::ImageSample* sample);
  void colorizeDepthFast(cvbind::Mat depth, cvbind::Mat* dst, uint16_t min, uint16_t max);

  cvbind::Mat scaledMat;
  cvbind::Mat zeroMat, onesMat, mat510, mat1020, mat1529;
  cvbind::Mat colorisedRGB;
  cvbind::Mat colorisedYUV;
  cvbind::Mat combinedFloat;
  cvbind::Mat subtracted;
  cvbind::Mat pr, pb, pg;
  cvbind::Mat mask;

 private:
  int mWidth, mHeight;
};

class ColourToDepth {
 public:
  ColourToDepth(int width, int height);
  ~ColourToDepth();
  ColourToDepth(const ColourToDepth&) = delete;
  ColourToDepth& operator=(const ColourToDepth&) = delete;

  bool ToDepth(qox::data::ImageSample* sample);
  void colorToDepthFast(cvbind::Mat i420, cvbind::Mat* dst, uint16_t min, uint16_t max);

  int width, height;
  cvbind::Mat rgbMat;
  cvbind::Mat depthMat;
  cvbind::Mat R_GE_G, R_GE_B, G_GE_B, R_GE_GB, G_LT_B, G_GE_R, B_GE_G, B_GE_R, Check1, Check2, Check3, Check4;
  cvbind::Mat subtracted, subtracted2, subtracted4, C2DresultF;
};

}  // namespace orvane_video_reference
