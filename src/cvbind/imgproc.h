#pragma once
// Image-processing wrapper family: filtering, morphology, thresholds and
// segmentation, contours and shape descriptors, Hough transforms, drawing,
// geometric transforms, colour maps, histograms, frequency-domain helpers and
// running averages.
//
// Codes (border types, interpolation flags, threshold types, contour modes,
// colour maps, ...) are the library's own, passed through. Point lists are
// handed to the library in place. Where a wrapper supplies a library
// parameter itself, the comment names the value.

#include <opencv2/imgproc.hpp>

#include "cvbind/core.h"
#include "cvbind/records.h"

namespace cvbind {

extern "C" {

// A rotated rectangle with integer corners (rounded half away from zero).
struct RotatedRect {
  Points pts;  // the four corners in the library's order (Points_Close)
  Rect boundingRect;
  Point center;
  Size size;
  double angle;  // degrees
};

struct Size2f {
  float width;
  float height;
};

struct RotatedRect2f {
  Points2f pts;  // the four corners (Points2f_Close)
  Rect boundingRect;
  Point2f center;
  Size2f size;
  double angle;  // degrees
};

// The library's moments record, field for field.
struct Moment {
  double m00, m10, m01, m20, m11, m02, m30, m21, m12, m03;
  double mu20, mu11, mu02, mu30, mu21, mu12, mu03;
  double nu20, nu11, nu02, nu30, nu21, nu12, nu03;
};

}  // extern "C"
}  // namespace cvbind

namespace cvbind::wrap {

// Filtering, derivatives and corners.
// Border type 4 (reflect-101).
CVBIND_API void BilateralFilter(cv::Mat* src, cv::Mat* dst, int d, double sigmaColor, double sigmaSpace);
// Anchor (-1, -1), border type 4.
CVBIND_API void Blur(cv::Mat* src, cv::Mat* dst, Size ksize);
// Anchor (-1, -1), normalised, border type 4.
CVBIND_API void BoxFilter(cv::Mat* src, cv::Mat* dst, int ddepth, Size ksize);
CVBIND_API void SqBoxFilter(cv::Mat* src, cv::Mat* dst, int ddepth, Size ksize);
CVBIND_API void GaussianBlur(cv::Mat* src, cv::Mat* dst, Size ksize, double sigmaX, double sigmaY, int borderType);
CVBIND_API cv::Mat* GetGaussianKernel(int ksize, double sigma, int ktype);
CVBIND_API void MedianBlur(cv::Mat* src, cv::Mat* dst, int ksize);
CVBIND_API void Laplacian(cv::Mat* src, cv::Mat* dst, int dDepth, int kSize, double scale, double delta,
                          int borderType);
CVBIND_API void Scharr(cv::Mat* src, cv::Mat* dst, int dDepth, int dx, int dy, double scale, double delta,
                       int borderType);
CVBIND_API void Sobel(cv::Mat* src, cv::Mat* dst, int ddepth, int dx, int dy, int ksize, double scale, double delta,
                      int borderType);
CVBIND_API void SpatialGradient(cv::Mat* src, cv::Mat* dx, cv::Mat* dy, int ksize, int borderType);
CVBIND_API void Filter2D(cv::Mat* src, cv::Mat* dst, int ddepth, cv::Mat* kernel, Point anchor, double delta,
                         int borderType);
CVBIND_API void SepFilter2D(cv::Mat* src, cv::Mat* dst, int ddepth, cv::Mat* kernelX, cv::Mat* kernelY,
                            Point anchor, double delta, int borderType);
// Aperture 3, L2 gradient off.
CVBIND_API void Canny(cv::Mat* src, cv::Mat* edges, double t1, double t2);
CVBIND_API void CornerSubPix(cv::Mat* img, cv::Mat* corners, Size winSize, Size zeroZone,
                             cv::TermCriteria* criteria);
// No mask, block size 3, Harris off, k 0.04.
CVBIND_API void GoodFeaturesToTrack(cv::Mat* img, cv::Mat* corners, int maxCorners, double quality,
                                    double minDist);
CVBIND_API void PyrDown(cv::Mat* src, cv::Mat* dst, Size dstsize, int borderType);
CVBIND_API void PyrUp(cv::Mat* src, cv::Mat* dst, Size dstsize, int borderType);

// Morphology. Without parameters: anchor (-1, -1), 1 iteration, border type 0
// and the border value of MorphologyDefaultBorderValue.
CVBIND_API void Dilate(cv::Mat* src, cv::Mat* dst, cv::Mat* kernel);
CVBIND_API void DilateWithParams(cv::Mat* src, cv::Mat* dst, cv::Mat* kernel, Point anchor, int iterations,
                                 int borderType, Scalar borderValue);
CVBIND_API void Erode(cv::Mat* src, cv::Mat* dst, cv::Mat* kernel);
CVBIND_API void ErodeWithParams(cv::Mat* src, cv::Mat* dst, cv::Mat* kernel, Point anchor, int iterations,
                                int borderType);
CVBIND_API void ErodeWithParamsAndBorderValue(cv::Mat* src, cv::Mat* dst, cv::Mat* kernel, Point anchor,
                                              int iterations, int borderType, Scalar borderValue);
CVBIND_API void MorphologyEx(cv::Mat* src, cv::Mat* dst, int op, cv::Mat* kernel);
CVBIND_API void MorphologyExWithParams(cv::Mat* src, cv::Mat* dst, int op, cv::Mat* kernel, Point anchor,
                                       int iterations, int borderType);
// Anchor (-1, -1).
CVBIND_API cv::Mat* GetStructuringElement(int shape, Size ksize);
// All four values the largest finite 64-bit float.
CVBIND_API Scalar MorphologyDefaultBorderValue();

// Thresholds, segmentation and equalisation.
// The threshold used (the computed one for the automatic types).
CVBIND_API double Threshold(cv::Mat* src, cv::Mat* dst, double thresh, double maxvalue, int typ);
CVBIND_API void AdaptiveThreshold(cv::Mat* src, cv::Mat* dst, double maxValue, int adaptiveTyp, int typ,
                                  int blockSize, double c);
CVBIND_API void DistanceTransform(cv::Mat* src, cv::Mat* dst, cv::Mat* labels, int distanceType, int maskSize,
                                  int labelType);
// The number of labels, background included.
CVBIND_API int ConnectedComponents(cv::Mat* src, cv::Mat* dst, int connectivity, int ltype, int ccltype);
CVBIND_API int ConnectedComponentsWithStats(cv::Mat* src, cv::Mat* labels, cv::Mat* stats, cv::Mat* centroids,
                                            int connectivity, int ltype, int ccltype);
CVBIND_API void Watershed(cv::Mat* image, cv::Mat* markers);
CVBIND_API void GrabCut(cv::Mat* img, cv::Mat* mask, Rect rect, cv::Mat* bgdModel, cv::Mat* fgdModel,
                        int iterCount, int mode);
// Sum and square-sum depths chosen by the library.
CVBIND_API void Integral(cv::Mat* src, cv::Mat* sum, cv::Mat* sqsum, cv::Mat* tilted);
CVBIND_API void EqualizeHist(cv::Mat* src, cv::Mat* dst);

// Contours and shape descriptors.
CVBIND_API double ArcLength(PointVector* curve, bool is_closed);
// A new point list (PointVector_Close).
CVBIND_API PointVector* ApproxPolyDP(PointVector* curve, double epsilon, bool closed);
// Not oriented: never negative.
CVBIND_API double ContourArea(PointVector* pts);
CVBIND_API Rect BoundingRect(PointVector* pts);
// The four corners of the record's rotated rectangle as a 4 × 2 float matrix.
CVBIND_API void BoxPoints(RotatedRect rect, cv::Mat* boxPts);
CVBIND_API void BoxPoints2f(RotatedRect2f rect, cv::Mat* boxPts);
CVBIND_API void ConvexHull(PointVector* points, cv::Mat* hull, bool clockwise, bool returnPoints);
CVBIND_API void ConvexityDefects(PointVector* points, cv::Mat* hull, cv::Mat* result);
// A new list of point lists (PointsVector_Close); offset (0, 0).
CVBIND_API PointsVector* FindContours(cv::Mat* src, cv::Mat* hierarchy, int mode, int method);
CVBIND_API RotatedRect FitEllipse(PointVector* pts);
CVBIND_API void FitLine(PointVector* pts, cv::Mat* line, int dist, double param, double reps, double aeps);
CVBIND_API double MatchShapes(PointVector* contour1, PointVector* contour2, int method, double parameter);
CVBIND_API RotatedRect MinAreaRect(PointVector* pts);
CVBIND_API RotatedRect2f MinAreaRect2f(PointVector* pts);
CVBIND_API void MinEnclosingCircle(PointVector* pts, Point2f* center, float* radius);
CVBIND_API Moment Moments(cv::Mat* src, bool binaryImage);
CVBIND_API double PointPolygonTest(PointVector* pts, Point pt, bool measureDist);

// Hough transforms.
// param1 100, param2 100, radii 0.
CVBIND_API void HoughCircles(cv::Mat* src, cv::Mat* circles, int method, double dp, double minDist);
CVBIND_API void HoughCirclesWithParams(cv::Mat* src, cv::Mat* circles, int method, double dp, double minDist,
                                       double param1, double param2, int minRadius, int maxRadius);
// srn 0, stn 0, angles 0 to pi.
CVBIND_API void HoughLines(cv::Mat* src, cv::Mat* lines, double rho, double theta, int threshold);
// Minimum length 0, maximum gap 0.
CVBIND_API void HoughLinesP(cv::Mat* src, cv::Mat* lines, double rho, double theta, int threshold);
CVBIND_API void HoughLinesPWithParams(cv::Mat* src, cv::Mat* lines, double rho, double theta, int threshold,
                                      double minLineLength, double maxLineGap);
CVBIND_API void HoughLinesPointSet(cv::Mat* points, cv::Mat* lines, int linesMax, int threshold, double minRho,
                                   double maxRho, double rhoStep, double minTheta, double maxTheta,
                                   double thetaStep);

// Drawing; the image is read and written. Without parameters: line type 8
// (Rectangle: 16, anti-aliased), shift 0.
CVBIND_API void ArrowedLine(cv::Mat* img, Point pt1, Point pt2, Scalar color, int thickness);
CVBIND_API void Circle(cv::Mat* img, Point center, int radius, Scalar color, int thickness);
CVBIND_API void CircleWithParams(cv::Mat* img, Point center, int radius, Scalar color, int thickness,
                                 int lineType, int shift);
// False when the segment lies wholly outside (0, 0)-imgSize; the caller's
// points stay as they were.
CVBIND_API bool ClipLine(Size imgSize, Point pt1, Point pt2);
CVBIND_API void DrawContours(cv::Mat* src, PointsVector* contours, int contourIdx, Scalar color, int thickness);
// hierarchy: empty, or the one-row four-channel matrix FindContours wrote.
CVBIND_API void DrawContoursWithParams(cv::Mat* src, PointsVector* contours, int contourIdx, Scalar color,
                                       int thickness, int lineType, cv::Mat* hierarchy, int maxLevel,
                                       Point offset);
CVBIND_API void Ellipse(cv::Mat* img, Point center, Point axes, double angle, double startAngle, double endAngle,
                        Scalar color, int thickness);
CVBIND_API void EllipseWithParams(cv::Mat* img, Point center, Point axes, double angle, double startAngle,
                                  double endAngle, Scalar color, int thickness, int lineType, int shift);
CVBIND_API void FillPoly(cv::Mat* img, PointsVector* points, Scalar color);
CVBIND_API void FillPolyWithParams(cv::Mat* img, PointsVector* points, Scalar color, int lineType, int shift,
                                   Point offset);
CVBIND_API Size GetTextSize(const char* text, int fontFace, double fontScale, int thickness);
// baseline may be null.
CVBIND_API Size GetTextSizeWithBaseline(const char* text, int fontFace, double fontScale, int thickness,
                                        int* baseline);
CVBIND_API void Line(cv::Mat* img, Point pt1, Point pt2, Scalar color, int thickness);
CVBIND_API void Polylines(cv::Mat* img, PointsVector* points, bool isClosed, Scalar color, int thickness);
// Origin at the top left.
CVBIND_API void PutText(cv::Mat* img, const char* text, Point org, int fontFace, double fontScale, Scalar color,
                        int thickness);
CVBIND_API void PutTextWithParams(cv::Mat* img, const char* text, Point org, int fontFace, double fontScale,
                                  Scalar color, int thickness, int lineType, bool bottomLeftOrigin);
// From (x, y) to (x + width, y + height).
CVBIND_API void Rectangle(cv::Mat* img, Rect rect, Scalar color, int thickness);
CVBIND_API void RectangleWithParams(cv::Mat* img, Rect rect, Scalar color, int thickness, int lineType,
                                    int shift);

// Geometric transforms. The transforms that return a matrix return a new one.
CVBIND_API cv::Mat* GetAffineTransform(PointVector* src, PointVector* dst);
CVBIND_API cv::Mat* GetAffineTransform2f(Point2fVector* src, Point2fVector* dst);
// Solve method 0 (LU).
CVBIND_API cv::Mat* GetPerspectiveTransform(PointVector* src, PointVector* dst);
CVBIND_API cv::Mat* GetPerspectiveTransform2f(Point2fVector* src, Point2fVector* dst);
// Patch type that of the source.
CVBIND_API void GetRectSubPix(cv::Mat* src, Size patchSize, Point center, cv::Mat* dst);
// 2 × 3, 64-bit float.
CVBIND_API cv::Mat* GetRotationMatrix2D(Point center, double angle, double scale);
CVBIND_API cv::Mat* FindHomography(cv::Mat* src, cv::Mat* dst, int method, double ransacReprojThreshold,
                                   cv::Mat* mask, int maxIters, double confidence);
CVBIND_API void InvertAffineTransform(cv::Mat* src, cv::Mat* dst);
CVBIND_API void LinearPolar(cv::Mat* src, cv::Mat* dst, Point center, double maxRadius, int flags);
CVBIND_API void LogPolar(cv::Mat* src, cv::Mat* dst, Point center, double m, int flags);
CVBIND_API void Remap(cv::Mat* src, cv::Mat* dst, cv::Mat* map1, cv::Mat* map2, int interpolation, int borderMode,
                      Scalar borderValue);
CVBIND_API void Resize(cv::Mat* src, cv::Mat* dst, Size sz, double fx, double fy, int interp);
// Flags 1 (bilinear), border type 0, border value 0.
CVBIND_API void WarpAffine(cv::Mat* src, cv::Mat* dst, cv::Mat* rot_mat, Size dsize);
CVBIND_API void WarpAffineWithParams(cv::Mat* src, cv::Mat* dst, cv::Mat* rot_mat, Size dsize, int flags,
                                     int borderMode, Scalar borderValue);
CVBIND_API void WarpPerspective(cv::Mat* src, cv::Mat* dst, cv::Mat* m, Size dsize);
CVBIND_API void WarpPerspectiveWithParams(cv::Mat* src, cv::Mat* dst, cv::Mat* m, Size dsize, int flags,
                                          int borderMode, Scalar borderValue);

// Colour conversion, colour maps and contrast equalisation.
// dst = src converted by the library's colour conversion code; the channel
// count of dst follows from the code.
CVBIND_API void CvtColor(cv::Mat* src, cv::Mat* dst, int code);
CVBIND_API void ApplyColorMap(cv::Mat* src, cv::Mat* dst, int colormap);
CVBIND_API void ApplyCustomColorMap(cv::Mat* src, cv::Mat* dst, cv::Mat* colormap);
// Clip limit 40, tile grid 8 × 8. Null is ignored by Close.
CVBIND_API cv::Ptr<cv::CLAHE>* CLAHE_Create();
CVBIND_API cv::Ptr<cv::CLAHE>* CLAHE_CreateWithParams(double clipLimit, Size tileGridSize);
CVBIND_API void CLAHE_Apply(cv::Ptr<cv::CLAHE>* c, cv::Mat* src, cv::Mat* dst);
CVBIND_API void CLAHE_Close(cv::Ptr<cv::CLAHE>* c);

// Histograms and matching.
CVBIND_API void CalcHist(Mats mats, IntVector chans, cv::Mat* mask, cv::Mat* hist, IntVector sz, FloatVector rng,
                         bool acc);
// The list form takes uniform bins; the back projection is scaled by 1.
CVBIND_API void CalcBackProject(Mats mats, IntVector chans, cv::Mat* hist, cv::Mat* backProject, FloatVector rng,
                                bool uniform);
CVBIND_API double CompareHist(cv::Mat* hist1, cv::Mat* hist2, int method);
CVBIND_API float EMD(cv::Mat* sig1, cv::Mat* sig2, int distType);
CVBIND_API void MatchTemplate(cv::Mat* image, cv::Mat* templ, cv::Mat* result, int method, cv::Mat* mask);

// Frequency domain.
// response may be null.
CVBIND_API Point2f PhaseCorrelate(cv::Mat* src1, cv::Mat* src2, cv::Mat* window, double* response);
CVBIND_API void CreateHanningWindow(cv::Mat* dst, Size size, int typ);

// Running averages; dst is read and written.
CVBIND_API void Mat_Accumulate(cv::Mat* src, cv::Mat* dst);
CVBIND_API void Mat_AccumulateWithMask(cv::Mat* src, cv::Mat* dst, cv::Mat* mask);
CVBIND_API void Mat_AccumulateSquare(cv::Mat* src, cv::Mat* dst);
CVBIND_API void Mat_AccumulateSquareWithMask(cv::Mat* src, cv::Mat* dst, cv::Mat* mask);
CVBIND_API void Mat_AccumulateProduct(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_AccumulateProductWithMask(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst, cv::Mat* mask);
CVBIND_API void Mat_AccumulatedWeighted(cv::Mat* src, cv::Mat* dst, double alpha);
CVBIND_API void Mat_AccumulatedWeightedWithMask(cv::Mat* src, cv::Mat* dst, double alpha, cv::Mat* mask);

}  // namespace cvbind::wrap
