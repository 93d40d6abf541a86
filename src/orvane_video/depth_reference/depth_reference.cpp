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
  scaledMat = cvbind::NewMatWithSize(height, width, cvbind::kMatTypeCV32F);
  zeroMat = Filled(height, width, 0);
  onesMat = Filled(height, width, 255);
  mat510 = Filled(height, width, 510);
  mat1020 = Filled(height, width, 1020);
  mat1529 = Filled(height, width, kCycleEnd);
  colorisedRGB = cvbind::NewMatWithSize(height, width, cvbind::kMatTypeCV8UC3);
  colorisedYUV = cvbind::NewMat();
  combinedFloat = cvbind::NewMatWithSize(height, width, cvbind::kMatTypeCV32FC3);
  subtracted = cvbind::NewMatWithSize(height, width, cvbind::kMatTypeCV32F);
  std::vector<Mat> planes = cvbind::Split(combinedFloat);
  pr = planes.at(0);
  pg = planes.at(1);
  pb = planes.at(2);
  mask = cvbind::Zeros(height, width, cvbind::kMatTypeCV8U);
}

DepthToColour::~DepthToColour() {
  CloseAll({&scaledMat, &zeroMat, &onesMat, &mat510, &mat1020, &mat1529, &colorisedRGB, &colorisedYUV,
            &combinedFloat, &subtracted, &pr, &pb, &pg, &mask});
}

bool DepthToColour::ToColour(qox::data::ImageSample* sample) {
  auto [depth, err] = cvbind::NewMatFromBytes(mHeight, mWidth, cvbind::kMatTypeCV16U, Bytes(sample->mutable_data()));
  if (err) return false;
  float minVal = static_cast<float>(sample->min());
  float maxVal = static_cast<float>(sample->max());
  if (minVal == 0 && maxVal == 0) std::tie(minVal, maxVal) = cvbind::MinMaxIdx(depth);
  const auto lo = static_cast<uint16_t>(static_cast<int64_t>(minVal));
  const auto hi = static_cast<uint16_t>(static_cast<int64_t>(maxVal));
  colorizeDepthFast(depth, &colorisedRGB, lo, hi);
  cvbind::CvtColor(colorisedRGB, &colorisedYUV, cvbind::kColorRGB2YUVI420);
  depth.Close();
  const std::span<uint8_t> yuv = colorisedYUV.DataPtrUint8();
  sample->set_data(yuv.data(), yuv.size());
  sample->set_min(static_cast<uint32_t>(minVal));
  sample->set_max(static_cast<uint32_t>(maxVal));
  return true;
}

void DepthToColour::colorizeDepthFast(Mat depth, Mat* dst, uint16_t min, uint16_t max) {
  const float scale = kCycleEnd / static_cast<float>(static_cast<uint16_t>(max - min));
  depth.ConvertTo(&scaledMat, cvbind::kMatTypeCV32F);
  scaledMat.SubtractFloat(static_cast<float>(min));
  scaledMat.MultiplyFloat(scale);
  pr.SetTo(First(0));
  pg.SetTo(First(0));
  pb.SetTo(First(0));

  enum class Src { Zero, Full, S, K510MinusS, SMinus510, K1020MinusS, SMinus1020, K1529MinusS };
  struct Segment {
    double from, to;
    Src red, green, blue;
  };
  static constexpr Segment kSegments[] = {
      {0, 256, Src::Full, Src::S, Src::Zero},
      {255, 511, Src::K510MinusS, Src::Full, Src::Zero},
      {510, 766, Src::Zero, Src::Full, Src::SMinus510},
      {765, 1021, Src::Zero, Src::K1020MinusS, Src::Full},
      {1020, 1276, Src::SMinus1020, Src::Zero, Src::Full},
      {1275, 1529, Src::Full, Src::Zero, Src::K1529MinusS},
  };
  auto source = [&](Src src) -> Mat {
    switch (src) {
      case Src::Zero: return zeroMat;
      case Src::Full: return onesMat;
      case Src::S: return scaledMat;
      case Src::K510MinusS: cvbind::Subtract(mat510, scaledMat, &subtracted); return subtracted;
      case Src::SMinus510: cvbind::Subtract(scaledMat, mat510, &subtracted); return subtracted;
      case Src::K1020MinusS: cvbind::Subtract(mat1020, scaledMat, &subtracted); return subtracted;
      case Src::SMinus1020: cvbind::Subtract(scaledMat, mat1020, &subtracted); return subtracted;
      case Src::K1529MinusS: cvbind::Subtract(mat1529, scaledMat, &subtracted); return subtracted;
    }
    return zeroMat;
  };
  auto write = [&](Src src, Mat* plane) {
    if (src != Src::Zero) source(src).CopyToWithMask(plane, mask);
  };
  for (const Segment& seg : kSegments) {
    cvbind::InRangeWithScalar(scaledMat, First(seg.from), First(seg.to), &mask);
    write(seg.red, &pr);
    write(seg.green, &pg);
    write(seg.blue, &pb);
  }
  cvbind::Merge({pr, pg, pb}, &combinedFloat);
  combinedFloat.ConvertTo(dst, cvbind::kMatTypeCV8UC3);
}

ColourToDepth::ColourToDepth(int w, int h) : width(w), height(h) {
  rgbMat = cvbind::NewMat();
  depthMat = cvbind::NewMatWithSize(h, w, cvbind::kMatTypeCV16U);
  for (Mat* m : {&R_GE_G, &R_GE_B, &G_GE_B, &R_GE_GB, &G_LT_B, &G_GE_R, &B_GE_G, &B_GE_R, &Check1, &Check2, &Check3,
                 &Check4})
    *m = cvbind::Zeros(h, w, cvbind::kMatTypeCV8U);
  for (Mat* m : {&subtracted, &subtracted2, &subtracted4, &C2DresultF}) *m = cvbind::Zeros(h, w, cvbind::kMatTypeCV32F);
}

ColourToDepth::~ColourToDepth() {
  CloseAll({&rgbMat, &depthMat, &R_GE_G, &R_GE_B, &G_GE_B, &R_GE_GB, &G_LT_B, &G_GE_R, &B_GE_G, &B_GE_R, &Check1,
            &Check2, &Check3, &Check4, &subtracted, &subtracted2, &subtracted4, &C2DresultF});
}

bool ColourToDepth::ToDepth(qox::data::ImageSample* sample) {
  auto [frame, err] =
      cvbind::NewMatFromBytes(height * 3 / 2, width, cvbind::kMatTypeCV8U, Bytes(sample->mutable_data()));
  if (err) return false;
  colorToDepthFast(frame, &depthMat, static_cast<uint16_t>(sample->min()), static_cast<uint16_t>(sample->max()));
  frame.Close();
  const std::span<uint8_t> depth = depthMat.DataPtrUint8();
  sample->set_data(depth.data(), depth.size());
  return true;
}

void ColourToDepth::colorToDepthFast(Mat i420, Mat* dst, uint16_t min, uint16_t max) {
  cvbind::CvtColor(i420, &rgbMat, cvbind::kColorYUV2RGBI420);
  std::vector<Mat> planes = cvbind::Split(rgbMat);
  Mat& r = planes.at(0);
  Mat& g = planes.at(1);
  Mat& b = planes.at(2);
  for (Mat* p : {&r, &g, &b}) p->ConvertTo(p, cvbind::kMatTypeCV32F);
  const float scale = (static_cast<float>(max) - static_cast<float>(min)) / kCycleEnd;

  cvbind::Compare(r, g, &R_GE_G, cvbind::kCompareGE);
  cvbind::Compare(r, b, &R_GE_B, cvbind::kCompareGE);
  cvbind::Compare(g, b, &G_GE_B, cvbind::kCompareGE);
  cvbind::BitwiseAnd(R_GE_G, R_GE_B, &R_GE_GB);
  cvbind::BitwiseAnd(R_GE_GB, G_GE_B, &Check1);
  cvbind::Compare(g, b, &G_LT_B, cvbind::kCompareLT);
  cvbind::Multiply(R_GE_GB, G_LT_B, &Check2);
  cvbind::Compare(g, r, &G_GE_R, cvbind::kCompareGE);
  cvbind::Multiply(G_GE_R, G_GE_B, &Check3);
  cvbind::Compare(b, g, &B_GE_G, cvbind::kCompareGE);
  cvbind::Compare(b, r, &B_GE_R, cvbind::kCompareGE);
  cvbind::BitwiseAnd(B_GE_G, B_GE_R, &Check4);

  cvbind::Subtract(g, b, &subtracted);
  subtracted.CopyToWithMask(&C2DresultF, Check1);
  cvbind::Subtract(g, b, &subtracted2);
  subtracted2.AddFloat(kCycleEnd);
  subtracted2.CopyToWithMask(&C2DresultF, Check2);
  cvbind::Subtract(b, r, &subtracted4);
  subtracted4.AddFloat(510);
  subtracted4.CopyToWithMask(&C2DresultF, Check3);
  cvbind::Subtract(r, g, &subtracted);
  subtracted.AddFloat(1020);
  subtracted.CopyToWithMask(&C2DresultF, Check4);

  C2DresultF.MultiplyFloat(scale);
  C2DresultF.AddFloat(static_cast<float>(min));
  C2DresultF.ConvertTo(dst, cvbind::kMatTypeCV16U);
  for (Mat& p : planes) p.Close();
}

}  // namespace orvane_video_reference
