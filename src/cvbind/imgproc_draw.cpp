// Image-processing wrapper family: drawing. The image is read and written.

#include <climits>

#include "cvbind/convert.h"
#include "cvbind/imgproc.h"

namespace cvbind::wrap {
namespace {

// Values the wrappers supply themselves.
constexpr int kLine8 = cv::LINE_8;
constexpr int kLineAA = cv::LINE_AA;  // anti-aliased: Rectangle's default

}  // namespace

// Both points are whole pixels (shift 0), and the tip takes a tenth of the length: 10 pixels on a
// 100-pixel arrow.
void ArrowedLine(cv::Mat* img, Point pt1, Point pt2, Scalar color, int thickness) {
  try {
    cv::arrowedLine(*img, ToCv(pt1), ToCv(pt2), ToCv(color), thickness, kLine8, 0, 0.1);
  } CVBIND_CATCH()
}

// shift is the number of fractional bits in the center and the radius alike: with shift 1, a
// radius of 11 means 5.5 pixels.
void CircleWithParams(cv::Mat* img, Point center, int radius, Scalar color, int thickness, int lineType, int shift) {
  try {
    cv::circle(*img, ToCv(center), radius, ToCv(color), thickness, lineType, shift);
  } CVBIND_CATCH()
}

void Circle(cv::Mat* img, Point center, int radius, Scalar color, int thickness) {
  CircleWithParams(img, center, radius, color, thickness, kLine8, 0);
}

// The library moves the end points it is given onto the image edge, so it works on the local
// copies here. Callers learn just whether some part of the line is inside. Coordinates run from 0
// to width - 1: x = 10 is outside an image 10 wide.
bool ClipLine(Size imgSize, Point pt1, Point pt2) {
  try {
    cv::Point a = ToCv(pt1);
    cv::Point b = ToCv(pt2);
    return cv::clipLine(ToCv(imgSize), a, b);
  } CVBIND_CATCH(false)
}

void DrawContoursWithParams(cv::Mat* src, PointsVector* contours, int contourIdx, Scalar color, int thickness,
                            int lineType, cv::Mat* hierarchy, int maxLevel, Point offset) {
  try {
    // One entry (next, previous, first child, parent) per column of the first
    // row: the layout FindContours writes.
    std::vector<cv::Vec4i> links;
    // An empty matrix leaves links empty. The library then has no nesting to follow, ignores
    // maxLevel and draws just what contourIdx selects; a negative index selects every contour.
    if (!hierarchy->empty()) {
      // The check must come before the typed row pointer: elements of another type would be
      // reinterpreted as four ints, and the read could run past the row.
      CV_CheckTypeEQ(hierarchy->type(), CV_32SC4, "contour hierarchy");
      const auto* row = hierarchy->ptr<cv::Vec4i>(0);
      links.assign(row, row + hierarchy->cols);
    }
    cv::drawContours(*src, *contours, contourIdx, ToCv(color), thickness, lineType, links, maxLevel, ToCv(offset));
  } CVBIND_CATCH()
}

// INT_MAX sets no depth limit, but with an empty hierarchy it has no effect.
void DrawContours(cv::Mat* src, PointsVector* contours, int contourIdx, Scalar color, int thickness) {
  cv::Mat noHierarchy;
  DrawContoursWithParams(src, contours, contourIdx, color, thickness, kLine8, &noHierarchy, INT_MAX, Point{0, 0});
}

// axes holds half-lengths, so (20, 10) draws an ellipse 40 wide and 20 high. Angles are in
// degrees; 0 to 360 is the full curve.
void EllipseWithParams(cv::Mat* img, Point center, Point axes, double angle, double startAngle, double endAngle,
                       Scalar color, int thickness, int lineType, int shift) {
  try {
    cv::ellipse(*img, ToCv(center), cv::Size(axes.x, axes.y), angle, startAngle, endAngle, ToCv(color), thickness,
                lineType, shift);
  } CVBIND_CATCH()
}

void Ellipse(cv::Mat* img, Point center, Point axes, double angle, double startAngle, double endAngle, Scalar color,
             int thickness) {
  EllipseWithParams(img, center, axes, angle, startAngle, endAngle, color, thickness, kLine8, 0);
}

// The polygons are filled together, so one nested inside another leaves a hole. The offset is
// added to each point.
void FillPolyWithParams(cv::Mat* img, PointsVector* points, Scalar color, int lineType, int shift, Point offset) {
  try {
    cv::fillPoly(*img, *points, ToCv(color), lineType, shift, ToCv(offset));
  } CVBIND_CATCH()
}

void FillPoly(cv::Mat* img, PointsVector* points, Scalar color) {
  FillPolyWithParams(img, points, color, kLine8, 0, Point{0, 0});
}

Size GetTextSizeWithBaseline(const char* text, int fontFace, double fontScale, int thickness, int* baseline) {
  try {
    int base = 0;
    const cv::Size size = cv::getTextSize(text, fontFace, fontScale, thickness, &base);
    // The output is optional and is written after the measurement has succeeded, so a failed call
    // leaves the caller's value as it was.
    if (baseline) *baseline = base;
    return FromCv(size);
  } CVBIND_CATCH(Size{})
}

Size GetTextSize(const char* text, int fontFace, double fontScale, int thickness) {
  return GetTextSizeWithBaseline(text, fontFace, fontScale, thickness, nullptr);
}

void Line(cv::Mat* img, Point pt1, Point pt2, Scalar color, int thickness) {
  try {
    cv::line(*img, ToCv(pt1), ToCv(pt2), ToCv(color), thickness, kLine8, 0);
  } CVBIND_CATCH()
}

void Polylines(cv::Mat* img, PointsVector* points, bool isClosed, Scalar color, int thickness) {
  try {
    cv::polylines(*img, *points, isClosed, ToCv(color), thickness, kLine8, 0);
  } CVBIND_CATCH()
}

// org is the bottom-left corner of the text, so glyphs rise from it. GetTextSize gives the room
// needed.
void PutTextWithParams(cv::Mat* img, const char* text, Point org, int fontFace, double fontScale, Scalar color,
                       int thickness, int lineType, bool bottomLeftOrigin) {
  try {
    cv::putText(*img, text, ToCv(org), fontFace, fontScale, ToCv(color), thickness, lineType, bottomLeftOrigin);
  } CVBIND_CATCH()
}

void PutText(cv::Mat* img, const char* text, Point org, int fontFace, double fontScale, Scalar color, int thickness) {
  PutTextWithParams(img, text, org, fontFace, fontScale, color, thickness, kLine8, false);
}

void RectangleWithParams(cv::Mat* img, Rect rect, Scalar color, int thickness, int lineType, int shift) {
  try {
    // Both corners are painted, so the far edge is at x + width: a filled {10, 20, 30, 40} covers
    // columns 10 to 40 and rows 20 to 60, 31 × 41 pixels. The library's own rectangle overload
    // stops one pixel sooner, so swapping it in would shrink the drawing.
    cv::rectangle(*img, cv::Point(rect.x, rect.y), cv::Point(rect.x + rect.width, rect.y + rect.height),
                  ToCv(color), thickness, lineType, shift);
  } CVBIND_CATCH()
}

// Differs from the other short forms, which use 8-connected lines. Smoothing applies to 8-bit
// images; callers needing exact pixel values should use the long form.
void Rectangle(cv::Mat* img, Rect rect, Scalar color, int thickness) {
  RectangleWithParams(img, rect, color, thickness, kLineAA, 0);
}

}  // namespace cvbind::wrap
