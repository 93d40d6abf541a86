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

  cvbind::Mat mScaled;
  cvbind::Mat mZero, mOnes, mMat510, mMat1020, mMat1529;
  cvbind::Mat mColorisedRGB;
  cvbind::Mat mColorisedYUV;
  cvbind::Mat mCombinedFloat;
  cvbind::Mat mSubtracted;
  cvbind::Mat mPr, mPb, mPg;
  cvbind::Mat mMask;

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

  int mWidth, mHeight;
  cvbind::Mat mRgbMat;
  cvbind::Mat mDepthMat;
  cvbind::Mat mRGeG, mRGeB, mGGeB, mRGeGB, mGLtB, mGGeR, mBGeG, mBGeR, mCheck1, mCheck2, mCheck3, mCheck4;
  cvbind::Mat mSubtracted, mSubtracted2, mSubtracted4, mResultFloat;
};

}  // namespace orvane_video_reference
