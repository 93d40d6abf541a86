#include "orvane_video/depth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <tuple>

#include <fmt/format.h>

using orvane_error::Code;

namespace orvane_video {
namespace {

using cvbind::Mat;

// Hue positions of the cycle: 6 segments of 255 steps, 0 and 1529 both red.
constexpr float kCycleEnd = 1529;
constexpr int kPositions = 1530;
constexpr size_t kDepthValues = 65536;

std::span<uint8_t> Bytes(std::string* s) { return {reinterpret_cast<uint8_t*>(s->data()), s->size()}; }

// The image library's conversion of a float to 8 or 16 unsigned bits: round to
// nearest, halves to even (the default rounding mode), then saturate. Inputs
// are finite here.
uint8_t Saturate8(float v) { return static_cast<uint8_t>(std::clamp(std::lrintf(v), 0L, 255L)); }
uint16_t Saturate16(float v) { return static_cast<uint16_t>(std::clamp(std::lrintf(v), 0L, 65535L)); }

// The colour of hue position s. Segments are tried in order, bounds included,
// and a later one overwrites an earlier one where they overlap, except for the
// planes a segment sets to 0: those keep an earlier segment's value, which in
// the one-position overlaps lies in [-1, 0] and rounds to 0 all the same.
// Positions outside the cycle (below 0, above 1529, not a number) are black.
void HueColour(float s, uint8_t rgb[3]) {
  float r = 0, g = 0, b = 0;
  if (s >= 0 && s <= 256) r = 255, g = s;
  if (s >= 255 && s <= 511) r = 510 - s, g = 255;
  if (s >= 510 && s <= 766) g = 255, b = s - 510;
  if (s >= 765 && s <= 1021) g = 1020 - s, b = 255;
  if (s >= 1020 && s <= 1276) r = s - 1020, b = 255;
  if (s >= 1275 && s <= kCycleEnd) r = 255, b = kCycleEnd - s;
  rgb[0] = Saturate8(r);
  rgb[1] = Saturate8(g);
  rgb[2] = Saturate8(b);
}

// The hue position of a colour, from which channel is largest. The tests
// overwrite each other in the order G - B (red largest, green over blue),
// G - B + 1529 (red largest, blue over green), B - R + 510 (green largest),
// R - G + 1020 (blue largest), so ties go to the later one; some channel is
// always largest, so one of them holds. Result in 0..1529.
inline int HuePosition(int r, int g, int b) {
  int p = g < b ? g - b + 1529 : g - b;
  p = (g >= r && g >= b) ? b - r + 510 : p;
  p = (b >= g && b >= r) ? r - g + 1020 : p;
  return p;
}

// Sizes a converter takes: positive, even, within the bounds.
Error CheckSize(int width, int height, Code code, const char* what) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0)
    return orvane_error::WrapCustom(
        code, fmt::format("{} frame of {} x {}: the sides must be positive and even", what, width, height));
  if (width > kMaxFrameSide || height > kMaxFrameSide ||
      static_cast<int64_t>(width) * height > kMaxFramePixels)
    return orvane_error::WrapCustom(
        code, fmt::format("{} frame of {} x {} is larger than {} x {} or {} pixels", what, width, height,
                          kMaxFrameSide, kMaxFrameSide, kMaxFramePixels));
  return nullptr;
}

// The frame must be the stream's: DataShape [width, height] of a size the
// converter takes, and at least width x height x halfBytesPerPixel / 2 bytes
// of Data (4 for 16-bit depth, 3 for I420). Empty Data is left to the
// binding, which names it.
Error CheckFrame(const qox::data::ImageSample& s, int width, int height, size_t halfBytesPerPixel, Code code,
                 const char* what) {
  if (s.datashape_size() < 2)
    return orvane_error::WrapCustom(code, fmt::format("{} frame needs a DataShape of two entries", what));
  if (s.datashape(0) != static_cast<uint32_t>(width) || s.datashape(1) != static_cast<uint32_t>(height))
    return orvane_error::WrapCustom(code, fmt::format("{} frame of {} x {} does not match the stream's {} x {}", what,
                                                      s.datashape(0), s.datashape(1), width, height));
  if (Error err = CheckSize(width, height, code, what)) return err;
  // Within the size bounds the product is far from overflowing.
  const size_t need = static_cast<size_t>(width) * static_cast<size_t>(height) * halfBytesPerPixel / 2;
  if (!s.data().empty() && s.data().size() < need)
    return orvane_error::WrapCustom(code,
                                    fmt::format("{} frame holds {} bytes, {} needed", what, s.data().size(), need));
  return nullptr;
}

// Makes m a rows x cols matrix of the type unless it is one already, so a
// stream's matrices are allocated once.
void Ensure(Mat* m, int rows, int cols, int type) {
  if (m->mMat != nullptr && m->Rows() == rows && m->Cols() == cols && m->Type() == type) return;
  m->Close();
  *m = cvbind::NewMatWithSize(rows, cols, type);
}

// Whether m is a continuous rows x cols matrix of the type.
bool Is(const Mat& m, int rows, int cols, int type) {
  return m.mMat != nullptr && m.Rows() == rows && m.Cols() == cols && m.Type() == type && m.IsContinuous();
}

}  // namespace

// ---------------------------------------------------------------------------
// DepthToColour

DepthToColour::DepthToColour(int width, int height, bool show) : mShow(show), mWidth(width), mHeight(height) {
  mColorisedRGB = cvbind::NewMat();
  mColorisedYUV = cvbind::NewMat();
  if (show) mColorised = cvbind::NewWindow("Colorised2");
}

DepthToColour::~DepthToColour() {
  mColorisedRGB.Close();
  mColorisedYUV.Close();
}

Error DepthToColour::ToColour(qox::data::ImageSample* sample) {
  if (!sample) return orvane_error::WrapCustom(Code::EncodeFault, "no depth sample");
  if (Error err = CheckFrame(*sample, mWidth, mHeight, 4, Code::EncodeFault, "depth")) return err;
  auto [depth, err] =
      cvbind::NewMatFromBytes(mHeight, mWidth, cvbind::kMatTypeCV16U, Bytes(sample->mutable_data()));
  if (err) return orvane_error::WrapCustom(Code::EncodeFault, *err);

  float minVal = static_cast<float>(sample->min());
  float maxVal = static_cast<float>(sample->max());
  if (minVal == 0 && maxVal == 0) std::tie(minVal, maxVal) = cvbind::MinMaxIdx(depth);
  const auto lo = static_cast<uint16_t>(static_cast<int64_t>(minVal));
  const auto hi = static_cast<uint16_t>(static_cast<int64_t>(maxVal));
  Error failed = colorizeDepthFast(depth, &mColorisedRGB, lo, hi);
  if (!failed) {
    cvbind::CvtColor(mColorisedRGB, &mColorisedYUV, cvbind::kColorRGB2YUVI420);
    if (!Is(mColorisedYUV, mHeight * 3 / 2, mWidth, cvbind::kMatTypeCV8U))
      failed = orvane_error::WrapCustom(Code::EncodeFault, "the colour conversion to I420 failed");
  }
  // The borrowed bytes are replaced below: the wrapping matrix goes first.
  depth.Close();
  if (failed) return failed;
  const std::span<uint8_t> yuv = mColorisedYUV.DataPtrUint8();  // continuous: one copy into the sample
  sample->set_data(yuv.data(), yuv.size());
  sample->set_min(static_cast<uint32_t>(minVal));
  sample->set_max(static_cast<uint32_t>(maxVal));
  if (mShow && mColorised) {
    mColorised->IMShow(mColorisedRGB);
    mColorised->WaitKey(1);
  }
  return nullptr;
}

Error DepthToColour::colorizeDepthFast(Mat depth, Mat* dst, uint16_t min, uint16_t max) {
  if (Error err = CheckSize(mWidth, mHeight, Code::EncodeFault, "depth")) return err;
  if (!Is(depth, mHeight, mWidth, cvbind::kMatTypeCV16U))
    return orvane_error::WrapCustom(Code::EncodeFault, "depth matrix is not of the stream's size and type");
  if (mColoursFor != std::pair{min, max}) {
    // The difference wraps like the 16-bit values it comes from; an empty
    // range gives an infinite scale, so every value falls outside the cycle
    // (black). Each step rounds to float, as the separate matrix steps did.
    const float scale = kCycleEnd / static_cast<float>(static_cast<uint16_t>(max - min));
    mColours.resize(kDepthValues * 3);
    for (size_t d = 0; d < kDepthValues; ++d) {
      const float offset = static_cast<float>(d) - static_cast<float>(min);
      const float s = offset * scale;
      HueColour(s, &mColours[d * 3]);
    }
    mColoursFor = std::pair{min, max};
  }
  Ensure(dst, mHeight, mWidth, cvbind::kMatTypeCV8UC3);
  const std::span<uint8_t> in = depth.DataPtrUint8();
  const std::span<uint8_t> out = dst->DataPtrUint8();
  const size_t pixels = static_cast<size_t>(mWidth) * static_cast<size_t>(mHeight);
  if (in.size() < pixels * 2 || out.size() < pixels * 3)
    return orvane_error::WrapCustom(Code::EncodeFault, "depth matrices smaller than the frame");
  const uint8_t* colours = mColours.data();
  for (size_t i = 0; i < pixels; ++i) {
    uint16_t d;
    std::memcpy(&d, in.data() + i * 2, 2);  // Data is little-endian, like the host
    std::memcpy(out.data() + i * 3, colours + size_t{d} * 3, 3);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// ColourToDepth

ColourToDepth::ColourToDepth(int w, int h, bool show) : mWidth(w), mHeight(h), mShow(show) {
  mRgbMat = cvbind::NewMat();
  mDepthMat = cvbind::NewMat();
  if (show) {
    // The debug views' size on screen.
    constexpr int kViewWidth = 640, kViewHeight = 480;
    for (auto [window, name] : {std::pair{&mColorised, "Colorised"}, {&mDecolorised, "DeColorised"},
                                {&mMask1, "Mask 1"}, {&mMask2, "Mask 2"}, {&mMask3, "Mask 3"}}) {
      *window = cvbind::NewWindow(name);
      (*window)->ResizeWindow(kViewWidth, kViewHeight);
    }
  }
}

ColourToDepth::~ColourToDepth() {
  mRgbMat.Close();
  mDepthMat.Close();
}

Error ColourToDepth::ToDepth(qox::data::ImageSample* sample) {
  if (!sample) return orvane_error::WrapCustom(Code::DepthDecodeFailed, "error creating Mat from bytes: no sample");
  if (Error err = CheckFrame(*sample, mWidth, mHeight, 3, Code::DepthDecodeFailed, "colour")) return err;
  auto [frame, err] =
      cvbind::NewMatFromBytes(mHeight * 3 / 2, mWidth, cvbind::kMatTypeCV8U, Bytes(sample->mutable_data()));
  if (err) return orvane_error::WrapCustom(Code::DepthDecodeFailed, "error creating Mat from bytes: " + *err);
  if (mShow && mDecolorised && !mRgbMat.Empty()) {
    mDecolorised->IMShow(mRgbMat);  // still the previous frame
    mDecolorised->WaitKey(1);
  }
  const auto max = static_cast<uint16_t>(sample->max());
  const Error failed = colorToDepthFast(frame, &mDepthMat, static_cast<uint16_t>(sample->min()), max);
  frame.Close();
  if (failed) return failed;
  const std::span<uint8_t> depth = mDepthMat.DataPtrUint8();  // continuous: one copy into the sample
  sample->set_data(depth.data(), depth.size());
  if (mShow) ShowViews(max);
  return nullptr;
}

Error ColourToDepth::colorToDepthFast(Mat i420, Mat* dst, uint16_t min, uint16_t max) {
  if (Error err = CheckSize(mWidth, mHeight, Code::DepthDecodeFailed, "colour")) return err;
  if (!Is(i420, mHeight * 3 / 2, mWidth, cvbind::kMatTypeCV8U))
    return orvane_error::WrapCustom(Code::DepthDecodeFailed, "colour matrix is not of the stream's size and type");
  cvbind::CvtColor(i420, &mRgbMat, cvbind::kColorYUV2RGBI420);
  if (!Is(mRgbMat, mHeight, mWidth, cvbind::kMatTypeCV8UC3))
    return orvane_error::WrapCustom(Code::DepthDecodeFailed, "the colour conversion from I420 failed");
  if (mDepthsFor != std::pair{min, max}) {
    // Each step rounds to float, as the separate matrix steps did; the
    // difference is taken between the two values as floats (no wrapping).
    const float scale = (static_cast<float>(max) - static_cast<float>(min)) / kCycleEnd;
    mDepths.resize(kPositions);
    for (int p = 0; p < kPositions; ++p) {
      const float scaled = static_cast<float>(p) * scale;
      mDepths[static_cast<size_t>(p)] = Saturate16(scaled + static_cast<float>(min));
    }
    mDepthsFor = std::pair{min, max};
  }
  Ensure(dst, mHeight, mWidth, cvbind::kMatTypeCV16U);
  const std::span<uint8_t> in = mRgbMat.DataPtrUint8();
  const std::span<uint8_t> out = dst->DataPtrUint8();
  const size_t pixels = static_cast<size_t>(mWidth) * static_cast<size_t>(mHeight);
  if (in.size() < pixels * 3 || out.size() < pixels * 2)
    return orvane_error::WrapCustom(Code::DepthDecodeFailed, "colour matrices smaller than the frame");
  const uint8_t* rgb = in.data();
  const uint16_t* depths = mDepths.data();
  for (size_t i = 0; i < pixels; ++i) {
    const uint16_t d = depths[HuePosition(rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2])];
    std::memcpy(out.data() + i * 2, &d, 2);
  }
  return nullptr;
}

// Debug only: the depth relative to max, the red and green planes and where red
// is at least green.
void ColourToDepth::ShowViews(uint16_t max) {
  if (!mColorised || !mMask1 || !mMask2 || !mMask3) return;
  Mat relative = cvbind::NewMat();
  mDepthMat.ConvertTo(&relative, cvbind::kMatTypeCV32F);
  relative.DivideFloat(static_cast<float>(max));
  mColorised->IMShow(relative);
  std::vector<Mat> planes = cvbind::Split(mRgbMat);
  if (planes.size() == 3) {
    Mat redOverGreen = cvbind::NewMat();
    cvbind::Compare(planes[0], planes[1], &redOverGreen, cvbind::kCompareGE);
    mMask1->IMShow(planes[0]);
    mMask2->IMShow(planes[1]);
    mMask3->IMShow(redOverGreen);
    redOverGreen.Close();
  }
  cvbind::WaitKey(1);
  for (Mat& p : planes) p.Close();
  relative.Close();
}

std::unique_ptr<DepthToColour> NewDepthToColour(int width, int height, bool show) {
  return std::make_unique<DepthToColour>(width, height, show);
}

std::unique_ptr<ColourToDepth> NewColourToDepth(int width, int height, bool show) {
  return std::make_unique<ColourToDepth>(width, height, show);
}

}  // namespace orvane_video
