/*
 * Converts depth frames to hue-coded I420 and back with full-matrix operations, using masks to
 * choose which pixels each step writes. Encoding scales depth to hue positions, paints six
 * overlapping segments into float planes, then merges them into RGB. Decoding finds the largest
 * channel and inverts that segment's formula. Both directions overwrite matrices held by the
 * object, so it handles one frame at a time, and where masks overlap the later write wins.
 */
#include "orvane_video/depth_reference/depth_reference.h"

#include <initializer_list>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace orvane_video_reference {
namespace {

using cvbind::Mat;
using cvbind::Scalar;

constexpr float kCycleEnd = 1529;

Scalar First(double v) { return Scalar{v, 0, 0, 0}; }

Mat Filled(int rows, int cols, double value) {
  Mat m = cvbind::NewMatWithSize(rows, cols, cvbind::kMatTypeCV32F);
  m.SetTo(First(value));
  return m;
}

std::span<uint8_t> Bytes(std::string* s) { return {reinterpret_cast<uint8_t*>(s->data()), s->size()}; }

void CloseAll(std::initializer_list<Mat*> mats) {
  for (Mat* m : mats) m->Close();
}

}  // namespace

DepthToColour::DepthToColour(int width, int height) : mWidth(width), mHeight(height) {
  mScaled = cvbind::NewMatWithSize(height, width, cvbind::kMatTypeCV32F);
  mZero = Filled(height, width, 0);
  // Full channel intensity, 255, in spite of the name.
  mOnes = Filled(height, width, 255);
  mMat510 = Filled(height, width, 510);
  mMat1020 = Filled(height, width, 1020);
  mMat1529 = Filled(height, width, kCycleEnd);
  mColorisedRGB = cvbind::NewMatWithSize(height, width, cvbind::kMatTypeCV8UC3);
  mColorisedYUV = cvbind::NewMat();
  mCombinedFloat = cvbind::NewMatWithSize(height, width, cvbind::kMatTypeCV32FC3);
  mSubtracted = cvbind::NewMatWithSize(height, width, cvbind::kMatTypeCV32F);
  // Float channels that colorizeDepthFast paints and merges; their initial contents don't matter
  // because each call zeroes them first.
  std::vector<Mat> planes = cvbind::Split(mCombinedFloat);
  mPr = planes.at(0);
  mPg = planes.at(1);
  mPb = planes.at(2);
  mMask = cvbind::Zeros(height, width, cvbind::kMatTypeCV8U);
}

DepthToColour::~DepthToColour() {
  CloseAll({&mScaled, &mZero, &mOnes, &mMat510, &mMat1020, &mMat1529, &mColorisedRGB, &mColorisedYUV,
            &mCombinedFloat, &mSubtracted, &mPr, &mPb, &mPg, &mMask});
}

bool DepthToColour::ToColour(qox::data::ImageSample* sample) {
  auto [depth, err] = cvbind::NewMatFromBytes(mHeight, mWidth, cvbind::kMatTypeCV16U, Bytes(sample->mutable_data()));
  if (err) return false;
  float minVal = static_cast<float>(sample->min());
  float maxVal = static_cast<float>(sample->max());
  // Zero for both means no range was given, so the frame's own extremes are used and written back
  // for the decoder.
  if (minVal == 0 && maxVal == 0) std::tie(minVal, maxVal) = cvbind::MinMaxIdx(depth);
  // Keeps the low 16 bits, so 65536 + 1529 colours as 1529, while the sample gets the untruncated
  // value back below.
  const auto lo = static_cast<uint16_t>(static_cast<int64_t>(minVal));
  const auto hi = static_cast<uint16_t>(static_cast<int64_t>(maxVal));
  colorizeDepthFast(depth, &mColorisedRGB, lo, hi);
  cvbind::CvtColor(mColorisedRGB, &mColorisedYUV, cvbind::kColorRGB2YUVI420);
  depth.Close();
  const std::span<uint8_t> yuv = mColorisedYUV.DataPtrUint8();
  sample->set_data(yuv.data(), yuv.size());
  sample->set_min(static_cast<uint32_t>(minVal));
  sample->set_max(static_cast<uint32_t>(maxVal));
  return true;
}

void DepthToColour::colorizeDepthFast(Mat depth, Mat* dst, uint16_t min, uint16_t max) {
  // The span wraps at 16 bits: min 40000 and max 1000 give 26536. An empty range makes the scale
  // infinite, so positions become infinite or NaN, no segment matches and the pixels stay black.
  const float scale = kCycleEnd / static_cast<float>(static_cast<uint16_t>(max - min));
  depth.ConvertTo(&mScaled, cvbind::kMatTypeCV32F);
  mScaled.SubtractFloat(static_cast<float>(min));
  mScaled.MultiplyFloat(scale);
  // Positions outside the cycle match no mask, so without this they would keep the previous
  // frame's colours.
  mPr.SetTo(First(0));
  mPg.SetTo(First(0));
  mPb.SetTo(First(0));

  enum class Src { Zero, Full, S, K510MinusS, SMinus510, K1020MinusS, SMinus1020, K1529MinusS };
  struct Segment {
    double from, to;
    Src red, green, blue;
  };
  // Both bounds are inclusive, and neighbours overlap by one so that fractional positions such as
  // 255.5 are covered. Position 256 first gets (255, 256, 0), then the second row makes it (254,
  // 255, 0).
  static constexpr Segment kSegments[] = {
      {0, 256, Src::Full, Src::S, Src::Zero},
      {255, 511, Src::K510MinusS, Src::Full, Src::Zero},
      {510, 766, Src::Zero, Src::Full, Src::SMinus510},
      {765, 1021, Src::Zero, Src::K1020MinusS, Src::Full},
      {1020, 1276, Src::SMinus1020, Src::Zero, Src::Full},
      {1275, 1529, Src::Full, Src::Zero, Src::K1529MinusS},
  };
  // The derived sources share mSubtracted, so a result must be copied out before the next one is
  // requested.
  auto source = [&](Src src) -> Mat {
    switch (src) {
      case Src::Zero: return mZero;
      case Src::Full: return mOnes;
      case Src::S: return mScaled;
      case Src::K510MinusS: cvbind::Subtract(mMat510, mScaled, &mSubtracted); return mSubtracted;
      case Src::SMinus510: cvbind::Subtract(mScaled, mMat510, &mSubtracted); return mSubtracted;
      case Src::K1020MinusS: cvbind::Subtract(mMat1020, mScaled, &mSubtracted); return mSubtracted;
      case Src::SMinus1020: cvbind::Subtract(mScaled, mMat1020, &mSubtracted); return mSubtracted;
      case Src::K1529MinusS: cvbind::Subtract(mMat1529, mScaled, &mSubtracted); return mSubtracted;
    }
    return mZero;
  };
  // Skipping Zero keeps the earlier segment's value in an overlap: at 511 red stays -1, which the
  // final 8-bit conversion saturates to 0.
  auto write = [&](Src src, Mat* plane) {
    if (src != Src::Zero) source(src).CopyToWithMask(plane, mMask);
  };
  for (const Segment& seg : kSegments) {
    cvbind::InRangeWithScalar(mScaled, First(seg.from), First(seg.to), &mMask);
    write(seg.red, &mPr);
    write(seg.green, &mPg);
    write(seg.blue, &mPb);
  }
  cvbind::Merge({mPr, mPg, mPb}, &mCombinedFloat);
  mCombinedFloat.ConvertTo(dst, cvbind::kMatTypeCV8UC3);
}

ColourToDepth::ColourToDepth(int w, int h) : mWidth(w), mHeight(h) {
  mRgbMat = cvbind::NewMat();
  mDepthMat = cvbind::NewMatWithSize(h, w, cvbind::kMatTypeCV16U);
  for (Mat* m : {&mRGeG, &mRGeB, &mGGeB, &mRGeGB, &mGLtB, &mGGeR, &mBGeG, &mBGeR, &mCheck1, &mCheck2, &mCheck3,
                 &mCheck4})
    *m = cvbind::Zeros(h, w, cvbind::kMatTypeCV8U);
  for (Mat* m : {&mSubtracted, &mSubtracted2, &mSubtracted4, &mResultFloat}) *m = cvbind::Zeros(h, w, cvbind::kMatTypeCV32F);
}

ColourToDepth::~ColourToDepth() {
  CloseAll({&mRgbMat, &mDepthMat, &mRGeG, &mRGeB, &mGGeB, &mRGeGB, &mGLtB, &mGGeR, &mBGeG, &mBGeR, &mCheck1,
            &mCheck2, &mCheck3, &mCheck4, &mSubtracted, &mSubtracted2, &mSubtracted4, &mResultFloat});
}

bool ColourToDepth::ToDepth(qox::data::ImageSample* sample) {
  // I420 holds a full Y plane plus quarter-size U and V, so a 4 x 2 frame is 3 rows of 4 bytes.
  auto [frame, err] =
      cvbind::NewMatFromBytes(mHeight * 3 / 2, mWidth, cvbind::kMatTypeCV8U, Bytes(sample->mutable_data()));
  if (err) return false;
  colorToDepthFast(frame, &mDepthMat, static_cast<uint16_t>(sample->min()), static_cast<uint16_t>(sample->max()));
  frame.Close();
  const std::span<uint8_t> depth = mDepthMat.DataPtrUint8();
  sample->set_data(depth.data(), depth.size());
  return true;
}

// Some channel is always largest, so at least one of the four checks matches each pixel and
// mResultFloat needs no clearing between frames.
void ColourToDepth::colorToDepthFast(Mat i420, Mat* dst, uint16_t min, uint16_t max) {
  cvbind::CvtColor(i420, &mRgbMat, cvbind::kColorYUV2RGBI420);
  std::vector<Mat> planes = cvbind::Split(mRgbMat);
  Mat& r = planes.at(0);
  Mat& g = planes.at(1);
  Mat& b = planes.at(2);
  // Differences below can be negative; in 8 bits they would saturate to 0 and lose the position.
  for (Mat* p : {&r, &g, &b}) p->ConvertTo(p, cvbind::kMatTypeCV32F);
  // Subtracted as floats, so max below min gives a negative scale instead of the wrapped span used
  // when colouring. Equal bounds give 0, and every pixel decodes to min.
  const float scale = (static_cast<float>(max) - static_cast<float>(min)) / kCycleEnd;

  cvbind::Compare(r, g, &mRGeG, cvbind::kCompareGE);
  cvbind::Compare(r, b, &mRGeB, cvbind::kCompareGE);
  cvbind::Compare(g, b, &mGGeB, cvbind::kCompareGE);
  cvbind::BitwiseAnd(mRGeG, mRGeB, &mRGeGB);
  cvbind::BitwiseAnd(mRGeGB, mGGeB, &mCheck1);
  cvbind::Compare(g, b, &mGLtB, cvbind::kCompareLT);
  // Masks hold 0 or 255 and the 8-bit product saturates at 255, so this acts as an AND.
  cvbind::Multiply(mRGeGB, mGLtB, &mCheck2);
  cvbind::Compare(g, r, &mGGeR, cvbind::kCompareGE);
  cvbind::Multiply(mGGeR, mGGeB, &mCheck3);
  cvbind::Compare(b, g, &mBGeG, cvbind::kCompareGE);
  cvbind::Compare(b, r, &mBGeR, cvbind::kCompareGE);
  cvbind::BitwiseAnd(mBGeG, mBGeR, &mCheck4);

  // Ties go to the last matching copy. Black passes checks 1, 3 and 4 and ends at 1020; magenta
  // (255, 0, 255) gets 1274 from check 2, then 1275 from check 4.
  cvbind::Subtract(g, b, &mSubtracted);
  mSubtracted.CopyToWithMask(&mResultFloat, mCheck1);
  cvbind::Subtract(g, b, &mSubtracted2);
  // Red largest with blue above green is the end of the cycle: (255, 0, 129) gives 0 - 129 + 1529
  // = 1400.
  mSubtracted2.AddFloat(kCycleEnd);
  mSubtracted2.CopyToWithMask(&mResultFloat, mCheck2);
  cvbind::Subtract(b, r, &mSubtracted4);
  // Green largest: (0, 255, 90) gives 90 - 0 + 510 = 600.
  mSubtracted4.AddFloat(510);
  mSubtracted4.CopyToWithMask(&mResultFloat, mCheck3);
  cvbind::Subtract(r, g, &mSubtracted);
  mSubtracted.AddFloat(1020);
  mSubtracted.CopyToWithMask(&mResultFloat, mCheck4);

  mResultFloat.MultiplyFloat(scale);
  mResultFloat.AddFloat(static_cast<float>(min));
  mResultFloat.ConvertTo(dst, cvbind::kMatTypeCV16U);
  for (Mat& p : planes) p.Close();
}

}  // namespace orvane_video_reference
