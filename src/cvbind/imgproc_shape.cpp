// Image-processing wrapper family: contours and shape descriptors, Hough
// transforms and geometric transforms.

#include <opencv2/calib3d.hpp>

#include <cmath>

#include "cvbind/convert.h"
#include "cvbind/imgproc.h"

namespace cvbind::wrap {
namespace {

// Halves away from zero (2.5 -> 3, -2.5 -> -3), unlike the library's
// round-half-to-even.
int RoundAway(float v) { return static_cast<int>(std::lround(v)); }

// The result owns a heap array of four corners, which callers release with Points_Close. Corners,
// center and size are rounded separately, so they may disagree by a pixel; the bounding box comes
// from the unrounded rectangle.
RotatedRect ToRotatedRect(const cv::RotatedRect& r) {
  cv::Point2f corners[4];
  r.points(corners);
  auto* pts = new Point[4];
  for (int i = 0; i < 4; ++i) pts[i] = {RoundAway(corners[i].x), RoundAway(corners[i].y)};
  return {{pts, 4},
          FromCv(r.boundingRect()),
          {RoundAway(r.center.x), RoundAway(r.center.y)},
          {RoundAway(r.size.width), RoundAway(r.size.height)},
          static_cast<double>(r.angle)};
}

// Keeps the fractions that ToRotatedRect rounds away, except in the bounding box, which is integer
// in both. Callers release the corners with Points2f_Close.
RotatedRect2f ToRotatedRect2f(const cv::RotatedRect& r) {
  cv::Point2f corners[4];
  r.points(corners);
  auto* pts = new Point2f[4];
  for (int i = 0; i < 4; ++i) pts[i] = FromCv(corners[i]);
  return {{pts, 4},
          FromCv(r.boundingRect()),
          FromCv(r.center),
          {r.size.width, r.size.height},
          static_cast<double>(r.angle)};
}

cv::Point2f ToFloat(Point p) { return {static_cast<float>(p.x), static_cast<float>(p.y)}; }

// Corners of a rotated rectangle into a 4 × 2 float matrix.
void WriteBoxPoints(cv::Point2f center, cv::Size2f size, double angle, cv::Mat* boxPts) {
  cv::boxPoints(cv::RotatedRect(center, size, static_cast<float>(angle)), *boxPts);
}

// The two integer point lists copied to 32-bit float lists for the float form.
cv::Mat* ViaFloatPoints(PointVector* src, PointVector* dst, cv::Mat* (*floatForm)(Point2fVector*, Point2fVector*)) {
  // Both lists are locals that go away on return, so floatForm must not keep pointers to them; the
  // two forms passed here return a newly built matrix.
  Point2fVector from;
  Point2fVector to;
  copyPointVectorToPoint2fVector(src, &from);
  copyPointVectorToPoint2fVector(dst, &to);
  return floatForm(&from, &to);
}

}  // namespace

// is_closed adds the segment from the last point back to the first: (0,0), (3,0), (3,4) measures 7
// open and 12 closed.
double ArcLength(PointVector* curve, bool is_closed) {
  try {
    return cv::arcLength(*curve, is_closed);
  } CVBIND_CATCH(0)
}

PointVector* ApproxPolyDP(PointVector* curve, double epsilon, bool closed) {
  try {
    // The smart pointer frees the list if the library throws; release() hands it to the caller on
    // success.
    auto out = std::make_unique<PointVector>();
    cv::approxPolyDP(*curve, *out, epsilon, closed);
    return out.release();
  } CVBIND_CATCH(nullptr)
}

double ContourArea(PointVector* pts) {
  try {
    // false asks for the absolute area, so the outline's direction does not matter. The area is
    // bounded by the points themselves: the outline of a block of 31 × 41 pixels measures 30 · 40
    // = 1200, not 1271.
    return cv::contourArea(*pts, false);
  } CVBIND_CATCH(0)
}

// Counts both extreme pixels: points with x from 10 to 40 give a width of 31.
Rect BoundingRect(PointVector* pts) {
  try {
    return FromCv(cv::boundingRect(*pts));
  } CVBIND_CATCH(Rect{})
}

// Reads just center, size and angle; the stored corners and bounding box are ignored. Since those
// inputs were rounded, the corners can differ from those of BoxPoints2f.
void BoxPoints(RotatedRect rect, cv::Mat* boxPts) {
  try {
    WriteBoxPoints(ToFloat(rect.center), cv::Size2f(static_cast<float>(rect.size.width),
                                                    static_cast<float>(rect.size.height)),
                   rect.angle, boxPts);
  } CVBIND_CATCH()
}

void BoxPoints2f(RotatedRect2f rect, cv::Mat* boxPts) {
  try {
    WriteBoxPoints(ToCv(rect.center), cv::Size2f(rect.size.width, rect.size.height), rect.angle, boxPts);
  } CVBIND_CATCH()
}

// returnPoints false writes indices into points instead of coordinates. ConvexityDefects needs
// that index form.
void ConvexHull(PointVector* points, cv::Mat* hull, bool clockwise, bool returnPoints) {
  try {
    cv::convexHull(*points, *hull, clockwise, returnPoints);
  } CVBIND_CATCH()
}

// Each defect is four ints: the start, end and farthest point as indices into points, then the
// depth times 256, so 512 means 2 pixels.
void ConvexityDefects(PointVector* points, cv::Mat* hull, cv::Mat* result) {
  try {
    cv::convexityDefects(*points, *hull, *result);
  } CVBIND_CATCH()
}

// Column i of hierarchy describes contour i of the returned list, the pairing that
// DrawContoursWithParams relies on, so neither may be reordered alone. The caller owns the list.
PointsVector* FindContours(cv::Mat* src, cv::Mat* hierarchy, int mode, int method) {
  try {
    auto out = std::make_unique<PointsVector>();
    cv::findContours(*src, *out, *hierarchy, mode, method);
    return out.release();
  } CVBIND_CATCH(nullptr)
}

// Needs at least five points. With fewer the library throws, and the empty value returned has a
// null corner array.
RotatedRect FitEllipse(PointVector* pts) {
  try {
    return ToRotatedRect(cv::fitEllipse(*pts));
  } CVBIND_CATCH(RotatedRect{})
}

// line receives four floats: a unit direction (vx, vy), then a point on the line.
void FitLine(PointVector* pts, cv::Mat* line, int dist, double param, double reps, double aeps) {
  try {
    cv::fitLine(*pts, *line, dist, param, reps, aeps);
  } CVBIND_CATCH()
}

// Compares Hu moments, so position, scale and rotation do not count, and 0 is a perfect match. 0
// is also the failure value.
double MatchShapes(PointVector* contour1, PointVector* contour2, int method, double parameter) {
  try {
    return cv::matchShapes(*contour1, *contour2, method, parameter);
  } CVBIND_CATCH(0)
}

RotatedRect MinAreaRect(PointVector* pts) {
  try {
    return ToRotatedRect(cv::minAreaRect(*pts));
  } CVBIND_CATCH(RotatedRect{})
}

RotatedRect2f MinAreaRect2f(PointVector* pts) {
  try {
    return ToRotatedRect2f(cv::minAreaRect(*pts));
  } CVBIND_CATCH(RotatedRect2f{})
}

// radius is passed straight to the library, while center goes through a local because its type
// differs. Neither pointer may be null.
void MinEnclosingCircle(PointVector* pts, Point2f* center, float* radius) {
  try {
    cv::Point2f c;
    cv::minEnclosingCircle(*pts, c, *radius);
    *center = FromCv(c);
  } CVBIND_CATCH()
}

Moment Moments(cv::Mat* src, bool binaryImage) {
  try {
    const cv::Moments m = cv::moments(*src, binaryImage);
    // Filled by position: ten spatial moments, seven central (mu), seven normalised (nu). The
    // order must follow Moment's fields; swapping two doubles would still compile.
    return {m.m00,  m.m10,  m.m01,  m.m20,  m.m11,  m.m02,  m.m30,  m.m21,  m.m12,  m.m03,  m.mu20, m.mu11,
            m.mu02, m.mu30, m.mu21, m.mu12, m.mu03, m.nu20, m.nu11, m.nu02, m.nu30, m.nu21, m.nu12, m.nu03};
  } CVBIND_CATCH(Moment{})
}

// Positive inside, negative outside, 0 on the edge. Without measureDist just the sign comes back,
// as 1, -1 or 0.
double PointPolygonTest(PointVector* pts, Point pt, bool measureDist) {
  try {
    return cv::pointPolygonTest(*pts, ToFloat(pt), measureDist);
  } CVBIND_CATCH(0)
}

void HoughCirclesWithParams(cv::Mat* src, cv::Mat* circles, int method, double dp, double minDist, double param1,
                            double param2, int minRadius, int maxRadius) {
  try {
    cv::HoughCircles(*src, *circles, method, dp, minDist, param1, param2, minRadius, maxRadius);
  } CVBIND_CATCH()
}

// The two 100s are the method's own thresholds; their meaning depends on method. A minimum and
// maximum radius of 0 leave the radius limits to the library.
void HoughCircles(cv::Mat* src, cv::Mat* circles, int method, double dp, double minDist) {
  HoughCirclesWithParams(src, circles, method, dp, minDist, 100, 100, 0, 0);
}

void HoughLines(cv::Mat* src, cv::Mat* lines, double rho, double theta, int threshold) {
  try {
    // The first two zeros select the classical, single-scale transform; the last two values search
    // every angle from 0 to π. theta is a step in radians.
    cv::HoughLines(*src, *lines, rho, theta, threshold, 0, 0, 0, CV_PI);
  } CVBIND_CATCH()
}

void HoughLinesPWithParams(cv::Mat* src, cv::Mat* lines, double rho, double theta, int threshold,
                           double minLineLength, double maxLineGap) {
  try {
    cv::HoughLinesP(*src, *lines, rho, theta, threshold, minLineLength, maxLineGap);
  } CVBIND_CATCH()
}

// Zero minimum length and zero gap: no segment is rejected for being short, and breaks in a line
// are not bridged.
void HoughLinesP(cv::Mat* src, cv::Mat* lines, double rho, double theta, int threshold) {
  HoughLinesPWithParams(src, lines, rho, theta, threshold, 0, 0);
}

// Takes a list of points rather than an image. The rho and theta ranges and steps fix the size of
// the vote table, so fine steps over wide ranges cost memory.
void HoughLinesPointSet(cv::Mat* points, cv::Mat* lines, int linesMax, int threshold, double minRho, double maxRho,
                        double rhoStep, double minTheta, double maxTheta, double thetaStep) {
  try {
    cv::HoughLinesPointSet(*points, *lines, linesMax, threshold, minRho, maxRho, rhoStep, minTheta, maxTheta,
                           thetaStep);
  } CVBIND_CATCH()
}

// Needs exactly three point pairs and gives a 2 × 3 matrix of doubles, which WarpAffine accepts.
cv::Mat* GetAffineTransform2f(Point2fVector* src, Point2fVector* dst) {
  try {
    return NewHandle(cv::getAffineTransform(*src, *dst));
  } CVBIND_CATCH(nullptr)
}

cv::Mat* GetAffineTransform(PointVector* src, PointVector* dst) {
  return ViaFloatPoints(src, dst, GetAffineTransform2f);
}

// Needs exactly four point pairs and gives a 3 × 3 matrix for WarpPerspective.
cv::Mat* GetPerspectiveTransform2f(Point2fVector* src, Point2fVector* dst) {
  try {
    return NewHandle(cv::getPerspectiveTransform(*src, *dst, cv::DECOMP_LU));
  } CVBIND_CATCH(nullptr)
}

cv::Mat* GetPerspectiveTransform(PointVector* src, PointVector* dst) {
  return ViaFloatPoints(src, dst, GetPerspectiveTransform2f);
}

void GetRectSubPix(cv::Mat* src, Size patchSize, Point center, cv::Mat* dst) {
  try {
    cv::getRectSubPix(*src, ToCv(patchSize), ToFloat(center), *dst, -1);
  } CVBIND_CATCH()
}

// Positive angles, in degrees, turn counter-clockwise with the origin at the top left. The result
// is 2 × 3 doubles, owned by the caller.
cv::Mat* GetRotationMatrix2D(Point center, double angle, double scale) {
  try {
    auto out = std::make_unique<cv::Mat>();
    cv::getRotationMatrix2D(ToFloat(center), angle, scale).convertTo(*out, CV_64F);
    return out.release();
  } CVBIND_CATCH(nullptr)
}

// When no homography is found the library gives an empty matrix rather than an error, so callers
// check for emptiness as well as null. mask receives the inliers of the robust methods.
cv::Mat* FindHomography(cv::Mat* src, cv::Mat* dst, int method, double ransacReprojThreshold, cv::Mat* mask,
                        int maxIters, double confidence) {
  try {
    return NewHandle(cv::findHomography(*src, *dst, method, ransacReprojThreshold, *mask, maxIters, confidence));
  } CVBIND_CATCH(nullptr)
}

// A matrix that cannot be inverted is not an error: the result is then all zeros.
void InvertAffineTransform(cv::Mat* src, cv::Mat* dst) {
  try {
    cv::invertAffineTransform(*src, *dst);
  } CVBIND_CATCH()
}

void LinearPolar(cv::Mat* src, cv::Mat* dst, Point center, double maxRadius, int flags) {
  try {
    cv::linearPolar(*src, *dst, ToFloat(center), maxRadius, flags);
  } CVBIND_CATCH()
}

void LogPolar(cv::Mat* src, cv::Mat* dst, Point center, double m, int flags) {
  try {
    cv::logPolar(*src, *dst, ToFloat(center), m, flags);
  } CVBIND_CATCH()
}

// The maps run backwards: dst at (x, y) is read from src at the position they hold for (x, y).
// Positions outside src follow borderMode.
void Remap(cv::Mat* src, cv::Mat* dst, cv::Mat* map1, cv::Mat* map2, int interpolation, int borderMode,
           Scalar borderValue) {
  try {
    cv::remap(*src, *dst, *map1, *map2, interpolation, borderMode, ToCv(borderValue));
  } CVBIND_CATCH()
}

// A non-empty sz wins, and the factors are then computed from it. With sz {0, 0} the factors
// decide: fx 0.5 turns 100 columns into 50. Both cannot be zero.
void Resize(cv::Mat* src, cv::Mat* dst, Size sz, double fx, double fy, int interp) {
  try {
    cv::resize(*src, *dst, ToCv(sz), fx, fy, interp);
  } CVBIND_CATCH()
}

void WarpAffineWithParams(cv::Mat* src, cv::Mat* dst, cv::Mat* rot_mat, Size dsize, int flags, int borderMode,
                          Scalar borderValue) {
  try {
    // rot_mat maps source to destination and the library inverts it, unless flags contains
    // WARP_INVERSE_MAP. Passing an inverted matrix without that flag would apply the motion
    // backwards.
    cv::warpAffine(*src, *dst, *rot_mat, ToCv(dsize), flags, borderMode, ToCv(borderValue));
  } CVBIND_CATCH()
}

// Scalar{} is all zeros, so areas the source does not reach become black.
void WarpAffine(cv::Mat* src, cv::Mat* dst, cv::Mat* rot_mat, Size dsize) {
  WarpAffineWithParams(src, dst, rot_mat, dsize, cv::INTER_LINEAR, cv::BORDER_CONSTANT, Scalar{});
}

void WarpPerspectiveWithParams(cv::Mat* src, cv::Mat* dst, cv::Mat* m, Size dsize, int flags, int borderMode,
                               Scalar borderValue) {
  try {
    cv::warpPerspective(*src, *dst, *m, ToCv(dsize), flags, borderMode, ToCv(borderValue));
  } CVBIND_CATCH()
}

void WarpPerspective(cv::Mat* src, cv::Mat* dst, cv::Mat* m, Size dsize) {
  WarpPerspectiveWithParams(src, dst, m, dsize, cv::INTER_LINEAR, cv::BORDER_CONSTANT, Scalar{});
}

}  // namespace cvbind::wrap
