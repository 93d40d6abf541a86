// Camera-calibration wrapper family.

#include "cvbind/calib3d.h"

#include <cfloat>

#include "cvbind/convert.h"

namespace cvbind::wrap {
namespace {

// Termination values the wrappers supply.
const cv::TermCriteria kCalibrateCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, DBL_EPSILON);
const cv::TermCriteria kFisheyeCalibrateCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, DBL_EPSILON);
// MAX_ITER is the library's other name for COUNT, so all three criteria stop at whichever limit is
// reached first.
const cv::TermCriteria kFisheyeUndistortCriteria(cv::TermCriteria::MAX_ITER + cv::TermCriteria::EPS, 10, 1e-8);

// Robust estimation values of the members without parameters.
constexpr double kRansacThreshold = 3;
constexpr size_t kRansacIterations = 2000;
// Lets the search end before the iteration cap. With half the pairs good, a three-pair affine
// sample needs about log(0.01) / log(1 - 0.125), or 35 draws, and a two-pair partial one about 16.
constexpr double kRansacConfidence = 0.99;
// Refinement runs on the inliers after the robust search; 0 would skip it.
constexpr size_t kRefineIterations = 10;

}  // namespace

// Both lists hold one inner vector per view, and the two must agree in view count and in points
// per view. cameraMatrix and distCoeffs are written, and also read first when flag asks for an
// intrinsic guess.
double CalibrateCamera(Points3fVector* objectPoints, Points2fVector* imagePoints, Size imageSize,
                       cv::Mat* cameraMatrix, cv::Mat* distCoeffs, cv::Mat* rvecs, cv::Mat* tvecs, int flag) {
  try {
    return cv::calibrateCamera(*objectPoints, *imagePoints, ToCv(imageSize), *cameraMatrix, *distCoeffs, *rvecs,
                               *tvecs, flag, kCalibrateCriteria);
  } CVBIND_CATCH(0)
}

double Fisheye_Calibrate(Points3fVector* objectPoints, Points2fVector* imagePoints, Size size, cv::Mat* k,
                         cv::Mat* d, cv::Mat* rvecs, cv::Mat* tvecs, int flags) {
  try {
    return cv::fisheye::calibrate(*objectPoints, *imagePoints, ToCv(size), *k, *d, *rvecs, *tvecs, flags,
                                  kFisheyeCalibrateCriteria);
  } CVBIND_CATCH(0)
}

// The undistorted input comes first here, the reverse of the undistorting wrappers.
void Fisheye_DistortPoints(cv::Mat* undistorted, cv::Mat* distorted, cv::Mat* k, cv::Mat* d) {
  try {
    cv::fisheye::distortPoints(*undistorted, *distorted, *k, *d, 0);
  } CVBIND_CATCH()
}

// With no new camera matrix the fisheye routine assumes the identity, not k, so pixel-scale output
// needs the WithParams form.
void Fisheye_UndistortImage(cv::Mat* distorted, cv::Mat* undistorted, cv::Mat* k, cv::Mat* d) {
  try {
    cv::fisheye::undistortImage(*distorted, *undistorted, *k, *d);
  } CVBIND_CATCH()
}

// An empty size falls back to the size of the distorted image.
void Fisheye_UndistortImageWithParams(cv::Mat* distorted, cv::Mat* undistorted, cv::Mat* k, cv::Mat* d,
                                      cv::Mat* knew, Size size) {
  try {
    cv::fisheye::undistortImage(*distorted, *undistorted, *k, *d, *knew, ToCv(size));
  } CVBIND_CATCH()
}

// Fisheye distortion is inverted iteratively, hence the criteria. With p empty the results are
// normalized coordinates, not pixels.
void Fisheye_UndistortPoints(cv::Mat* distorted, cv::Mat* undistorted, cv::Mat* k, cv::Mat* d, cv::Mat* r,
                             cv::Mat* p) {
  try {
    cv::fisheye::undistortPoints(*distorted, *undistorted, *k, *d, *r, *p, kFisheyeUndistortCriteria);
  } CVBIND_CATCH()
}

// p is the output. balance runs from 0 to 1, and the focal length is divided by fovScale, so 2
// halves it.
void Fisheye_EstimateNewCameraMatrixForUndistortRectify(cv::Mat* k, cv::Mat* d, Size imgSize, cv::Mat* r,
                                                        cv::Mat* p, double balance, Size newSize, double fovScale) {
  try {
    cv::fisheye::estimateNewCameraMatrixForUndistortRectify(*k, *d, ToCv(imgSize), *r, *p, balance, ToCv(newSize),
                                                            fovScale);
  } CVBIND_CATCH()
}

// size is that of the corrected image; m1type sets the map format, and the two maps are meant to
// be used together in a remap.
void InitUndistortRectifyMap(cv::Mat* cameraMatrix, cv::Mat* distCoeffs, cv::Mat* r, cv::Mat* newCameraMatrix,
                             Size size, int m1type, cv::Mat* map1, cv::Mat* map2) {
  try {
    cv::initUndistortRectifyMap(*cameraMatrix, *distCoeffs, *r, *newCameraMatrix, ToCv(size), m1type, *map1, *map2);
  } CVBIND_CATCH()
}

cv::Mat* GetOptimalNewCameraMatrixWithParams(cv::Mat* cameraMatrix, cv::Mat* distCoeffs, Size size, double alpha,
                                             Size newImgSize, Rect* validPixROI, bool centerPrincipalPoint) {
  try {
    // The library writes through a cv::Rect pointer, so a local stands in for the caller's record.
    // If the call throws, the copy back is skipped and the record keeps its old value. validPixROI
    // must not be null.
    cv::Rect roi = ToCv(*validPixROI);
    auto out = std::make_unique<cv::Mat>(cv::getOptimalNewCameraMatrix(
        *cameraMatrix, *distCoeffs, ToCv(size), alpha, ToCv(newImgSize), &roi, centerPrincipalPoint));
    *validPixROI = FromCv(roi);
    // Ownership passes to the caller only after every other step has succeeded.
    return out.release();
  } CVBIND_CATCH(nullptr)
}

// dst must not share src's pixels, since the library rejects in-place work. An empty
// newCameraMatrix means cameraMatrix is reused.
void Undistort(cv::Mat* src, cv::Mat* dst, cv::Mat* cameraMatrix, cv::Mat* distCoeffs, cv::Mat* newCameraMatrix) {
  try {
    cv::undistort(*src, *dst, *cameraMatrix, *distCoeffs, *newCameraMatrix);
  } CVBIND_CATCH()
}

void UndistortPoints(cv::Mat* distorted, cv::Mat* undistorted, cv::Mat* k, cv::Mat* d, cv::Mat* r, cv::Mat* p) {
  try {
    cv::undistortPoints(*distorted, *undistorted, *k, *d, *r, *p);
  } CVBIND_CATCH()
}

bool CheckChessboard(cv::Mat* img, Size sz) {
  try {
    return cv::checkChessboard(*img, ToCv(sz));
  } CVBIND_CATCH(false)
}

// patternSize counts inner corners: a board of 8 by 8 squares is 7 by 7, giving 49 corners. False
// means either no full board or a caught failure.
bool FindChessboardCorners(cv::Mat* image, Size patternSize, cv::Mat* corners, int flags) {
  try {
    return cv::findChessboardCorners(*image, ToCv(patternSize), *corners, flags);
  } CVBIND_CATCH(false)
}

bool FindChessboardCornersSB(cv::Mat* image, Size patternSize, cv::Mat* corners, int flags) {
  try {
    return cv::findChessboardCornersSB(*image, ToCv(patternSize), *corners, flags);
  } CVBIND_CATCH(false)
}

// The fifth argument selects the overload that also describes each detected corner in meta.
bool FindChessboardCornersSBWithMeta(cv::Mat* image, Size patternSize, cv::Mat* corners, int flags, cv::Mat* meta) {
  try {
    return cv::findChessboardCornersSB(*image, ToCv(patternSize), *corners, flags, *meta);
  } CVBIND_CATCH(false)
}

// Draws into image itself.
void DrawChessboardCorners(cv::Mat* image, Size patternSize, cv::Mat* corners, bool patternWasFound) {
  try {
    cv::drawChessboardCorners(*image, ToCv(patternSize), *corners, patternWasFound);
  } CVBIND_CATCH()
}

// Fits rotation, uniform scale and translation. When no model is found the handle is non-null but
// its matrix is empty; null marks a caught failure.
cv::Mat* EstimateAffinePartial2DWithParams(Point2fVector* from, Point2fVector* to, cv::Mat* inliers, int method,
                                           double ransacReprojThreshold, size_t maxIters, double confidence,
                                           size_t refineIters) {
  try {
    return NewHandle(cv::estimateAffinePartial2D(*from, *to, *inliers, method, ransacReprojThreshold, maxIters,
                                                 confidence, refineIters));
  } CVBIND_CATCH(nullptr)
}

cv::Mat* EstimateAffinePartial2D(Point2fVector* from, Point2fVector* to) {
  try {
    return NewHandle(cv::estimateAffinePartial2D(*from, *to, cv::noArray(), cv::RANSAC, kRansacThreshold,
                                                 kRansacIterations, kRansacConfidence, kRefineIterations));
  } CVBIND_CATCH(nullptr)
}

// Fits all six affine coefficients, so it needs at least three point pairs, against two for the
// partial form.
cv::Mat* EstimateAffine2DWithParams(Point2fVector* from, Point2fVector* to, cv::Mat* inliers, int method,
                                    double ransacReprojThreshold, size_t maxIters, double confidence,
                                    size_t refineIters) {
  try {
    return NewHandle(
        cv::estimateAffine2D(*from, *to, *inliers, method, ransacReprojThreshold, maxIters, confidence, refineIters));
  } CVBIND_CATCH(nullptr)
}

cv::Mat* EstimateAffine2D(Point2fVector* from, Point2fVector* to) {
  try {
    return NewHandle(cv::estimateAffine2D(*from, *to, cv::noArray(), cv::RANSAC, kRansacThreshold, kRansacIterations,
                                          kRansacConfidence, kRefineIterations));
  } CVBIND_CATCH(nullptr)
}

// points4D gets one homogeneous point per column; transpose it before
// ConvertPointsFromHomogeneous, which takes one point per row.
void TriangulatePoints(cv::Mat* projMatr1, cv::Mat* projMatr2, Point2fVector* projPoints1, Point2fVector* projPoints2,
                       cv::Mat* points4D) {
  try {
    cv::triangulatePoints(*projMatr1, *projMatr2, *projPoints1, *projPoints2, *points4D);
  } CVBIND_CATCH()
}

// Divides by the last coordinate: (2, 4, 6, 2) becomes (1, 2, 3).
void ConvertPointsFromHomogeneous(cv::Mat* src, cv::Mat* dst) {
  try {
    cv::convertPointsFromHomogeneous(*src, *dst);
  } CVBIND_CATCH()
}

// The shape of src picks the direction: a 3-vector gives a 3x3 matrix, and a 3x3 matrix gives a
// vector.
void Rodrigues(cv::Mat* src, cv::Mat* dst) {
  try {
    cv::Rodrigues(*src, *dst);
  } CVBIND_CATCH()
}

// rvec and tvec are outputs, but with useExtrinsicGuess they are read first and must hold a
// starting pose.
bool SolvePnP(Point3fVector* objectPoints, Point2fVector* imagePoints, cv::Mat* cameraMatrix, cv::Mat* distCoeffs,
              cv::Mat* rvec, cv::Mat* tvec, bool useExtrinsicGuess, int flags) {
  try {
    return cv::solvePnP(*objectPoints, *imagePoints, *cameraMatrix, *distCoeffs, *rvec, *tvec, useExtrinsicGuess,
                        flags);
  } CVBIND_CATCH(false)
}

}  // namespace cvbind::wrap
