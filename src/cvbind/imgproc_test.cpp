/*
 * Checks the wrappers on small synthetic images and point lists whose results can be worked out by
 * hand. Images are drawn or filled through the wrappers themselves, so a fault in
 * RectangleWithParams would also show up in the contour tests. Matrices and point lists mostly sit
 * in owning handles, while contour lists, rotated-rectangle corners and the equaliser are released
 * by explicit calls at the end of their use. The last test covers the failure path: a reported
 * error and an empty result.
 */
#include "cvbind/imgproc.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <set>

#include "cvbind/wrapper_test_helpers.h"

namespace cvbind::wrap {
namespace {

struct PointVectorCloser {
  void operator()(PointVector* v) const { PointVector_Close(v); }
};
using PointVectorHandle = std::unique_ptr<PointVector, PointVectorCloser>;

PointVectorHandle Points(std::vector<Point> pts) {
  return PointVectorHandle(PointVector_NewFromPoints({pts.data(), static_cast<int32_t>(pts.size())}));
}

// A set, because neither the starting corner nor the direction is part of the contract. Equal
// corners collapse, so matching four distinct points also proves that none was repeated.
std::set<std::pair<int, int>> Corners(const RotatedRect& r) {
  std::set<std::pair<int, int>> out;
  for (int i = 0; i < r.pts.length; ++i) out.insert({r.pts.points[i].x, r.pts.points[i].y});
  return out;
}

// A 100 × 100 black image with a white rectangle filled from (10, 20) to (40, 60).
MatHandle FilledRectangle() {
  auto img = Own(Mat_NewWithSize(100, 100, CV_8U));
  // Thickness -1 fills. Both corner pixels are painted, which gives the 31 × 41 count below.
  RectangleWithParams(img.get(), {10, 20, 30, 40}, {255, 0, 0, 0}, -1, cv::LINE_8, 0);
  return img;
}

TEST(ImgprocContours, ARectangleFoundAndMeasured) {
  auto img = FilledRectangle();
  EXPECT_EQ(Mat_CountNonZero(img.get()), 31 * 41);
  auto hierarchy = NewEmpty();
  PointsVector* contours = FindContours(img.get(), hierarchy.get(), cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  ASSERT_EQ(PointsVector_Size(contours), 1);
  PointVector* outline = PointsVector_At(contours, 0);
  // The simple approximation keeps just the ends of straight runs, so a rectangle is reduced to
  // its corners.
  ASSERT_EQ(PointVector_Size(outline), 4);
  // Area and length follow the centres of the border pixels, so the sides are 30 and 40, one less
  // than the pixel counts.
  EXPECT_DOUBLE_EQ(ContourArea(outline), 30 * 40);
  EXPECT_DOUBLE_EQ(ArcLength(outline, true), 2 * (30 + 40));
  const Rect box = BoundingRect(outline);
  // The box counts pixels, hence 31 and 41 again.
  EXPECT_EQ(std::make_tuple(box.x, box.y, box.width, box.height), std::make_tuple(10, 20, 31, 41));
  // The same area, never negative, for the reversed outline.
  PointVectorHandle reversed(PointVector_New());
  for (int i = PointVector_Size(outline) - 1; i >= 0; --i) PointVector_Append(reversed.get(), PointVector_At(outline, i));
  EXPECT_DOUBLE_EQ(ContourArea(reversed.get()), 30 * 40);
  // (25, 40) is 15 from the sides at x = 10 and x = 40 and 20 from those at y = 20 and y = 60; the
  // nearest counts. The next call does not measure, so it gives just the sign.
  EXPECT_DOUBLE_EQ(PointPolygonTest(outline, {25, 40}, true), 15);
  EXPECT_DOUBLE_EQ(PointPolygonTest(outline, {0, 0}, false), -1);

  // The binary flag counts each white pixel as 1, not 255, so m00 is the pixel count. The centroid
  // is the middle of the inclusive range: (10 + 40) / 2 = 25 and (20 + 60) / 2 = 40.
  const Moment m = Moments(img.get(), true);
  EXPECT_DOUBLE_EQ(m.m00, 31 * 41);
  EXPECT_DOUBLE_EQ(m.m10 / m.m00, 25);
  EXPECT_DOUBLE_EQ(m.m01 / m.m00, 40);
  PointsVector_Close(contours);
}

TEST(ImgprocContours, RotatedRectanglesRoundHalvesAwayFromZero) {
  struct Case {
    const char* name;
    std::vector<Point> points;
    Point center;
    std::set<std::pair<int, int>> size;  // width × height in either order
  };
  // The second and third cases put the center at exactly ±2.5, where rounding half to even would
  // give ±2 instead of ±3.
  const std::vector<Case> cases{
      {"4 × 2", {{0, 0}, {4, 0}, {4, 2}, {0, 2}}, {2, 1}, {{4, 2}, {2, 4}}},
      {"center x 2.5 -> 3", {{0, 0}, {5, 0}, {5, 2}, {0, 2}}, {3, 1}, {{5, 2}, {2, 5}}},
      {"center x -2.5 -> -3", {{-5, 0}, {0, 0}, {0, 2}, {-5, 2}}, {-3, 1}, {{5, 2}, {2, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pts = Points(c.points);
    RotatedRect r = MinAreaRect(pts.get());
    EXPECT_EQ(r.center.x, c.center.x);
    EXPECT_EQ(r.center.y, c.center.y);
    // Which side is called the width depends on the angle the library reports, so both orders are
    // accepted.
    EXPECT_TRUE(c.size.count({r.size.width, r.size.height})) << r.size.width << " × " << r.size.height;
    std::set<std::pair<int, int>> want;
    for (const auto& p : c.points) want.insert({p.x, p.y});
    EXPECT_EQ(Corners(r), want);
    // Releases the corner array that the conversion allocated; the float form below needs its own
    // matching call.
    Points_Close(r.pts);

    RotatedRect2f f = MinAreaRect2f(pts.get());
    ASSERT_EQ(f.pts.length, 4);
    // The first two points are the ends of one horizontal side, so their mean is the exact center:
    // 2.5 stays 2.5 in the float form.
    EXPECT_FLOAT_EQ(f.center.x, (c.points[0].x + c.points[1].x) / 2.f);
    auto corners = NewEmpty();
    BoxPoints2f(f, corners.get());
    EXPECT_EQ(Mat_Rows(corners.get()), 4);
    EXPECT_EQ(Mat_Cols(corners.get()), 2);
    Points2f_Close(f.pts);
  }
}

TEST(ImgprocDrawing, RectangleCornersAndLineTypes) {
  auto plain = Own(Mat_NewWithSize(80, 80, CV_8U));
  RectangleWithParams(plain.get(), {10, 20, 30, 40}, {255, 0, 0, 0}, 1, cv::LINE_8, 0);
  // Pixel access takes the row first: (20, 10) is the corner at x = 10, y = 20. The opposite one
  // is row 20 + 40, column 10 + 30, and the pixel beyond it stays black.
  EXPECT_EQ(Mat_GetUChar(plain.get(), 20, 10), 255);
  EXPECT_EQ(Mat_GetUChar(plain.get(), 60, 40), 255);
  EXPECT_EQ(Mat_GetUChar(plain.get(), 61, 41), 0);
  std::set<uchar> plainValues;
  for (auto v : Elements<uchar>(*plain)) plainValues.insert(v);
  // Just two values means that no edge pixel was blended.
  EXPECT_EQ(plainValues, (std::set<uchar>{0, 255}));

  // The default is anti-aliased: the same outline with grey levels.
  auto smooth = Own(Mat_NewWithSize(80, 80, CV_8U));
  Rectangle(smooth.get(), {10, 20, 30, 40}, {255, 0, 0, 0}, 1);
  std::set<uchar> smoothValues;
  for (auto v : Elements<uchar>(*smooth)) smoothValues.insert(v);
  EXPECT_GT(smoothValues.size(), 2u);
  // The middle of the left side stays bright though it need not be exactly 255; the interior must
  // stay black, since thickness 1 does not fill.
  EXPECT_GT(Mat_GetUChar(smooth.get(), 40, 10), 200);
  EXPECT_EQ(Mat_GetUChar(smooth.get(), 40, 25), 0);

  auto circle = Own(Mat_NewWithSize(21, 21, CV_8U));
  Circle(circle.get(), {10, 10}, 5, {255, 0, 0, 0}, -1);
  // The radius is inclusive: column 10 + 5 is painted and column 16 is not. Row 4, six above the
  // centre, is also clear.
  EXPECT_EQ(Mat_GetUChar(circle.get(), 10, 15), 255);
  EXPECT_EQ(Mat_GetUChar(circle.get(), 10, 16), 0);
  EXPECT_EQ(Mat_GetUChar(circle.get(), 4, 10), 0);
}

TEST(ImgprocDrawing, ClipLineLeavesTheCallersPoints) {
  struct Case {
    Point a, b;
    bool inside;
  };
  // In turn: wholly outside, crossing the image from side to side, wholly inside, and on column
  // 10, the first one past a width of 10.
  const std::vector<Case> cases{
      {{-5, -5}, {-1, -1}, false},
      {{-5, 5}, {15, 5}, true},
      {{2, 2}, {3, 3}, true},
      {{10, 0}, {10, 9}, false},
  };
  for (const auto& c : cases) {
    Point a = c.a;
    Point b = c.b;
    EXPECT_EQ(ClipLine({10, 10}, a, b), c.inside) << c.a.x << "," << c.a.y;
    // The crossing line is the telling case: clipping would move its ends from x = -5 and 15 to 0
    // and 9.
    EXPECT_EQ(a.x, c.a.x);
    EXPECT_EQ(b.x, c.b.x);
  }
}

TEST(ImgprocDrawing, HierarchyReachesNestedContours) {
  // A ring: an outer and an inner contour.
  auto img = Own(Mat_NewWithSize(60, 60, CV_8U));
  RectangleWithParams(img.get(), {10, 10, 40, 40}, {255, 0, 0, 0}, -1, cv::LINE_8, 0);
  // Paints a black square over the white one, leaving a ring. RETR_TREE then records the hole's
  // outline as a child of the outer one.
  RectangleWithParams(img.get(), {20, 20, 20, 20}, {0, 0, 0, 0}, -1, cv::LINE_8, 0);
  auto hierarchy = NewEmpty();
  PointsVector* contours = FindContours(img.get(), hierarchy.get(), cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);
  ASSERT_EQ(PointsVector_Size(contours), 2);
  EXPECT_EQ(Mat_Type(hierarchy.get()), CV_32SC4);

  auto drawn = [&](cv::Mat* links) {
    auto canvas = Own(Mat_NewWithSize(60, 60, CV_8U));
    // Contour 0 and, through the hierarchy, its child one level down.
    DrawContoursWithParams(canvas.get(), contours, 0, {255, 0, 0, 0}, 1, cv::LINE_8, links, 1, {0, 0});
    return Mat_CountNonZero(canvas.get());
  };
  cv::Mat none;
  // Without links just contour 0 can be drawn. With them the inner outline is added, so more
  // pixels must be set.
  const int alone = drawn(&none);
  const int withChild = drawn(hierarchy.get());
  EXPECT_GT(alone, 0);
  EXPECT_GT(withChild, alone);
  PointsVector_Close(contours);
}

TEST(ImgprocValues, ThresholdsMorphologyAndText) {
  auto src = CopyOf((cv::Mat_<uchar>(1, 4) << 10, 50, 200, 250));
  auto dst = NewEmpty();
  struct Case {
    int type;
    double thresh;
    double wantThreshold;
    std::vector<uchar> want;
  };
  const std::vector<Case> cases{
      {cv::THRESH_BINARY, 100, 100, {0, 0, 255, 255}},
      {cv::THRESH_TOZERO, 100, 100, {0, 0, 200, 250}},
      // Otsu chooses the threshold itself and says which.
      {cv::THRESH_BINARY | cv::THRESH_OTSU, 0, 50, {0, 0, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // One source serves all cases. Otsu separates {10, 50} from {200, 250}; 50 itself is not above
    // the threshold and becomes 0.
    EXPECT_EQ(Threshold(src.get(), dst.get(), c.thresh, 255, c.type), c.wantThreshold);
    EXPECT_EQ(Elements<uchar>(*dst), c.want);
  }

  const Scalar border = MorphologyDefaultBorderValue();
  EXPECT_EQ(border.val1, DBL_MAX);
  EXPECT_EQ(border.val4, 1.7976931348623157e308);
  auto dot = Own(Mat_NewWithSize(5, 5, CV_8U));
  Mat_SetUChar(dot.get(), 2, 2, 255);
  // A 3 × 3 kernel grows the single pixel to 9, and eroding with the same kernel shrinks it back
  // to 1. The block stays clear of the image edge, so the border does not affect the counts.
  auto kernel = Own(GetStructuringElement(cv::MORPH_RECT, {3, 3}));
  Dilate(dot.get(), dst.get(), kernel.get());
  EXPECT_EQ(Mat_CountNonZero(dst.get()), 9);
  // Source and destination are the same matrix: erosion must work in place.
  Erode(dst.get(), dst.get(), kernel.get());
  EXPECT_EQ(Mat_CountNonZero(dst.get()), 1);

  // Starts at -1, so the positive check below fails if the wrapper never writes it.
  int baseline = -1;
  const Size plain = GetTextSize("Hello", cv::FONT_HERSHEY_SIMPLEX, 1, 2);
  const Size withBaseline = GetTextSizeWithBaseline("Hello", cv::FONT_HERSHEY_SIMPLEX, 1, 2, &baseline);
  EXPECT_GT(plain.width, 0);
  EXPECT_EQ(plain.width, withBaseline.width);
  EXPECT_EQ(plain.height, withBaseline.height);
  EXPECT_GT(baseline, 0);
  EXPECT_EQ(GetTextSizeWithBaseline("Hello", cv::FONT_HERSHEY_SIMPLEX, 1, 2, nullptr).width, plain.width);
}

TEST(ImgprocValues, BackProjectionGivesTheHistogramEitherWay) {
  auto img = CopyOf((cv::Mat_<uchar>(1, 4) << 10, 10, 10, 200));
  cv::Mat* images[] = {img.get()};
  int channels[] = {0};
  // Two bins over 0 to 256 are 128 wide: the three 10s fall in the first and 200 in the second,
  // giving {3, 1}.
  int bins[] = {2};
  float range[] = {0, 256};
  auto hist = NewEmpty();
  auto noMask = NewEmpty();
  CalcHist({images, 1}, {channels, 1}, noMask.get(), hist.get(), {bins, 1}, {range, 2}, false);
  EXPECT_EQ(Elements<float>(*hist), (std::vector<float>{3, 1}));
  for (bool uniform : {false, true}) {
    SCOPED_TRACE(uniform);
    auto back = NewEmpty();
    CalcBackProject({images, 1}, {channels, 1}, hist.get(), back.get(), {range, 2}, uniform);
    // Each pixel is replaced by its bin's count. Were the flag used as the scale, false would turn
    // the whole row to zeros.
    EXPECT_EQ(Elements<uchar>(*back), (std::vector<uchar>{3, 3, 3, 1}));
  }
}

TEST(ImgprocValues, TransformsAndEqualisation) {
  auto rot = Own(GetRotationMatrix2D({0, 0}, 90, 1));
  ASSERT_EQ(Mat_Type(rot.get()), CV_64F);
  ASSERT_EQ(Mat_Rows(rot.get()), 2);
  ASSERT_EQ(Mat_Cols(rot.get()), 3);
  const auto r = Elements<double>(*rot);
  // For 90 degrees the cosine is 0 and the sine 1, so the rows are (0, 1, 0) and (-1, 0, 0). The
  // tolerance absorbs the rounding of π.
  EXPECT_NEAR(r[0], 0, 1e-12);
  EXPECT_NEAR(r[1], 1, 1e-12);
  EXPECT_NEAR(r[3], -1, 1e-12);

  PointVectorHandle from = Points({{0, 0}, {1, 0}, {0, 1}});
  // The target doubles each point and adds 5: (1, 0) goes to (2 · 1 + 5, 5) = (7, 5). That gives
  // the rows (2, 0, 5) and (0, 2, 5).
  PointVectorHandle to = Points({{5, 5}, {7, 5}, {5, 7}});
  auto affine = Own(GetAffineTransform(from.get(), to.get()));
  EXPECT_EQ(Elements<double>(*affine), (std::vector<double>{2, 0, 5, 0, 2, 5}));

  auto img = CopyOf((cv::Mat_<uchar>(2, 2) << 10, 20, 30, 40));
  auto big = NewEmpty();
  // The explicit size makes the zero factors irrelevant. Each source pixel becomes a 2 × 2 block,
  // so the last one holds 40.
  Resize(img.get(), big.get(), {4, 4}, 0, 0, cv::INTER_NEAREST);
  EXPECT_EQ(Mat_GetUChar(big.get(), 3, 3), 40);

  auto clahe = CLAHE_Create();
  auto eq = NewEmpty();
  auto ramp = Own(Mat_NewWithSize(64, 64, CV_8U));
  for (int y = 0; y < 64; ++y) {
    // x + y reaches 126, and 126 / 8 is 15 in integers, so the ramp runs from 100 to 115.
    for (int x = 0; x < 64; ++x) Mat_SetUChar(ramp.get(), y, x, static_cast<uint8_t>(100 + (x + y) / 8));
  }
  CLAHE_Apply(clahe, ramp.get(), eq.get());
  double lo = 0, hi = 0;
  Mat_MinMaxIdx(eq.get(), &lo, &hi, nullptr, nullptr);
  EXPECT_GT(hi - lo, 15);  // more contrast than the ramp's 15 levels
  CLAHE_Close(clahe);
  // Closing null does nothing, because deleting a null pointer has no effect.
  CLAHE_Close(nullptr);

  auto acc = CopyOf(cv::Mat(1, 2, CV_32F, cv::Scalar(1)));
  auto add = CopyOf((cv::Mat_<float>(1, 2) << 2, 3));
  Mat_Accumulate(add.get(), acc.get());
  // Adds to the same totals: 1 + 2 + 4 = 7 and 1 + 3 + 9 = 13. A call that overwrote instead of
  // adding would lose the earlier terms.
  Mat_AccumulateSquare(add.get(), acc.get());
  EXPECT_EQ(Elements<float>(*acc), (std::vector<float>{7, 13}));
}

// One broken precondition: an ellipse through fewer than five points.
TEST(ImgprocFailures, EllipseThroughThreePointsIsReported) {
  auto pts = Points({{0, 0}, {4, 0}, {4, 2}});
  RotatedRect r{};
  EXPECT_REPORTED("FitEllipse", r = FitEllipse(pts.get()));
  EXPECT_EQ(r.pts.points, nullptr);
  EXPECT_EQ(r.pts.length, 0);
  // The failed result has no corners, and closing it must still be allowed, so callers can clean
  // up without checking for failure.
  Points_Close(r.pts);
}

}  // namespace
}  // namespace cvbind::wrap
