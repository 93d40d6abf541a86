#include "orvane_video/depth.h"

#include <span>
#include <string>

#include <fmt/format.h>

namespace orvane_video {
namespace {

using cvbind::Mat;
using cvbind::Scalar;

// Hue positions of the cycle: 6 segments of 255 steps, 0 and 1529 both red.
constexpr float kCycleEnd = 1529;

Scalar First(double v) { return Scalar{v, 0, 0, 0}; }

Mat Filled(int rows, int cols, double value) {
  Mat m = cvbind::NewMatWithSize(rows, cols, cvbind::kMatTypeCV32F);
  m.SetTo(First(value));
  return m;
}

std::span<uint8_t> Bytes(std::string* s) { return {reinterpret_cast<uint8_t*>(s->data()), s->size()}; }

Error Failure(std::string text) { return orvane_error::WrapCustom(0, text); }

// The frame must be the stream's: DataShape [width, height] and at least need
// bytes of Data. Empty Data is left to the binding, which names it.
Error CheckFrame(const qox::data::ImageSample& s, int width, int height, size_t need, const char* what) {
  if (s.datashape_size() < 2) return Failure(fmt::format("{} frame needs a DataShape of two entries", what));
  if (s.datashape(0) != static_cast<uint32_t>(width) || s.datashape(1) != static_cast<uint32_t>(height))
    return Failure(fmt::format("{} frame of {} x {} does not match the stream's {} x {}", what, s.datashape(0),
                               s.datashape(1), width, height));
  if (!s.data().empty() && s.data().size() < need)
    return Failure(fmt::format("{} frame holds {} bytes, {} needed", what, s.data().size(), need));
  return nullptr;
}

void CloseAll(std::initializer_list<Mat*> mats) {
  for (Mat* m : mats) m->Close();
}

}  // namespace

// ---------------------------------------------------------------------------
// DepthToColour

DepthToColour::DepthToColour(int width, int height, bool show) : Show(show), width_(width), height_(height) {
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
  planes.resize(3);
  pr = planes[0];
  pg = planes[1];
  pb = planes[2];
  mask = cvbind::Zeros(height, width, cvbind::kMatTypeCV8U);
  if (show) colorised = cvbind::NewWindow("Colorised2");
}

DepthToColour::~DepthToColour() {
  CloseAll({&scaledMat, &zeroMat, &onesMat, &mat510, &mat1020, &mat1529, &colorisedRGB, &colorisedYUV,
            &combinedFloat, &subtracted, &pr, &pb, &pg, &mask});
}

Error DepthToColour::ToColour(qox::data::ImageSample* sample) {
  if (!sample) return Failure("no depth sample");
  const size_t need = static_cast<size_t>(width_) * static_cast<size_t>(height_) * 2;
  if (Error err = CheckFrame(*sample, width_, height_, need, "depth")) return err;
  auto [depth, err] = cvbind::NewMatFromBytes(static_cast<int>(sample->datashape(1)),
                                              static_cast<int>(sample->datashape(0)), cvbind::kMatTypeCV16U,
                                              Bytes(sample->mutable_data()));
  if (err) return Failure(*err);

  float minVal = static_cast<float>(sample->min());
  float maxVal = static_cast<float>(sample->max());
  if (minVal == 0 && maxVal == 0) std::tie(minVal, maxVal) = cvbind::MinMaxIdx(depth);
  const auto lo = static_cast<uint16_t>(static_cast<int64_t>(minVal));
  const auto hi = static_cast<uint16_t>(static_cast<int64_t>(maxVal));
  colorizeDepthFast(depth, &colorisedRGB, lo, hi);
  cvbind::CvtColor(colorisedRGB, &colorisedYUV, cvbind::kColorRGB2YUVI420);
  // The borrowed bytes are replaced below: the wrapping matrix goes first.
  depth.Close();
  const std::span<uint8_t> yuv = colorisedYUV.DataPtrUint8();  // continuous: one copy into the sample
  sample->set_data(yuv.data(), yuv.size());
  sample->set_min(static_cast<uint32_t>(minVal));
  sample->set_max(static_cast<uint32_t>(maxVal));
  if (Show && colorised) {
    colorised->IMShow(colorisedRGB);
    colorised->WaitKey(1);
  }
  return nullptr;
}

Error DepthToColour::colorizeDepthFast(Mat depth, Mat* dst, uint16_t min, uint16_t max) {
  // The difference wraps like the 16-bit values it comes from; an empty range
  // gives an infinite scale, so every pixel falls outside the cycle (black).
  const float scale = kCycleEnd / static_cast<float>(static_cast<uint16_t>(max - min));
  depth.ConvertTo(&scaledMat, cvbind::kMatTypeCV32F);
  scaledMat.SubtractFloat(static_cast<float>(min));
  scaledMat.MultiplyFloat(scale);

  // combinedFloat and mask are overwritten whole below (Merge, InRange), so
  // only the planes start from black.
  pr.SetTo(First(0));
  pg.SetTo(First(0));
  pb.SetTo(First(0));

  // Segments in order, bounds included; where two overlap the later one wins.
  // Each plane is written from a constant, from s, or from a difference with s.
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
  // A plane that a segment sets to 0 is skipped: it is still 0 from the start
  // or from an earlier segment, except in the one-position overlaps where the
  // earlier segment's value there lies in [-1, 0], which the conversion to 8
  // bits below turns into 0 as well. The colours are the same; a third of the
  // masked copies are saved.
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
  // Rounds to the nearest integer and saturates to 0..255.
  combinedFloat.ConvertTo(dst, cvbind::kMatTypeCV8UC3);
  return nullptr;
}

// ---------------------------------------------------------------------------
// ColourToDepth

ColourToDepth::ColourToDepth(int w, int h, bool show) : width(w), height(h), Show(show) {
  rgbMat = cvbind::NewMat();
  depthMat = cvbind::NewMatWithSize(h, w, cvbind::kMatTypeCV16U);
  for (Mat* m : {&R_GE_G, &R_GE_B, &G_GE_B, &R_GE_GB, &G_LT_B, &G_GE_R, &B_GE_G, &B_GE_R, &Check1, &Check2, &Check3,
                 &Check4})
    *m = cvbind::Zeros(h, w, cvbind::kMatTypeCV8U);
  for (Mat* m : {&subtracted, &subtracted2, &subtracted4, &C2DresultF}) *m = cvbind::Zeros(h, w, cvbind::kMatTypeCV32F);
  if (show) {
    // The debug views' size on screen.
    constexpr int kViewWidth = 640, kViewHeight = 480;
    for (auto [window, name] : {std::pair{&colorised, "Colorised"}, {&decolorised, "DeColorised"},
                                {&mask1, "Mask 1"}, {&mask2, "Mask 2"}, {&mask3, "Mask 3"}}) {
      *window = cvbind::NewWindow(name);
      (*window)->ResizeWindow(kViewWidth, kViewHeight);
    }
  }
}

ColourToDepth::~ColourToDepth() {
  CloseAll({&rgbMat, &depthMat, &R_GE_G, &R_GE_B, &G_GE_B, &R_GE_GB, &G_LT_B, &G_GE_R, &B_GE_G, &B_GE_R, &Check1,
            &Check2, &Check3, &Check4, &subtracted, &subtracted2, &subtracted4, &C2DresultF});
}

Error ColourToDepth::ToDepth(qox::data::ImageSample* sample) {
  if (!sample) return Failure("error creating Mat from bytes: no sample");
  const size_t need = static_cast<size_t>(width) * static_cast<size_t>(height * 3 / 2);
  if (Error err = CheckFrame(*sample, width, height, need, "colour")) return err;
  auto [frame, err] =
      cvbind::NewMatFromBytes(height * 3 / 2, width, cvbind::kMatTypeCV8U, Bytes(sample->mutable_data()));
  if (err) return Failure("error creating Mat from bytes: " + *err);
  if (Show && decolorised) {
    decolorised->IMShow(rgbMat);  // still the previous frame
    decolorised->WaitKey(1);
  }
  colorToDepthFast(frame, &depthMat, static_cast<uint16_t>(sample->min()), static_cast<uint16_t>(sample->max()));
  frame.Close();
  const std::span<uint8_t> depth = depthMat.DataPtrUint8();  // continuous: one copy into the sample
  sample->set_data(depth.data(), depth.size());
  return nullptr;
}

Error ColourToDepth::colorToDepthFast(Mat i420, Mat* dst, uint16_t min, uint16_t max) {
  cvbind::CvtColor(i420, &rgbMat, cvbind::kColorYUV2RGBI420);
  std::vector<Mat> planes = cvbind::Split(rgbMat);
  planes.resize(3);
  Mat& r = planes[0];
  Mat& g = planes[1];
  Mat& b = planes[2];
  for (Mat* p : {&r, &g, &b}) p->ConvertTo(p, cvbind::kMatTypeCV32F);
  const float scale = (static_cast<float>(max) - static_cast<float>(min)) / kCycleEnd;

  // 0/255 masks; the product of two saturates to 255, a logical and.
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

  // Some channel is always the largest, so every pixel is rewritten; where
  // several masks hold, the later one's value stays.
  cvbind::Subtract(g, b, &subtracted);  // red largest, green over blue: s = G - B
  subtracted.CopyToWithMask(&C2DresultF, Check1);
  cvbind::Subtract(g, b, &subtracted2);  // red largest, blue over green
  subtracted2.AddFloat(kCycleEnd);
  subtracted2.CopyToWithMask(&C2DresultF, Check2);
  cvbind::Subtract(b, r, &subtracted4);  // green largest
  subtracted4.AddFloat(510);
  subtracted4.CopyToWithMask(&C2DresultF, Check3);
  cvbind::Subtract(r, g, &subtracted);  // blue largest
  subtracted.AddFloat(1020);
  subtracted.CopyToWithMask(&C2DresultF, Check4);

  C2DresultF.MultiplyFloat(scale);
  C2DresultF.AddFloat(static_cast<float>(min));
  // Rounds to the nearest integer and saturates to 0..65535.
  C2DresultF.ConvertTo(dst, cvbind::kMatTypeCV16U);

  if (Show && colorised && mask1 && mask2 && mask3) {
    C2DresultF.DivideFloat(static_cast<float>(max));
    colorised->IMShow(C2DresultF);
    mask1->IMShow(r);
    mask2->IMShow(g);
    mask3->IMShow(R_GE_G);
    cvbind::WaitKey(1);
  }
  for (Mat& p : planes) p.Close();
  return nullptr;
}

std::unique_ptr<DepthToColour> NewDepthToColour(int width, int height, bool show) {
  return std::make_unique<DepthToColour>(width, height, show);
}

std::unique_ptr<ColourToDepth> NewColourToDepth(int width, int height, bool show) {
  return std::make_unique<ColourToDepth>(width, height, show);
}

}  // namespace orvane_video
