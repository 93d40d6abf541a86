#pragma once
// Camera-calibration wrapper family: pinhole and fisheye calibration,
// undistortion, chessboards, robust 2-D affine estimation, triangulation,
// rotation vectors and pose. The estimate members and
// GetOptimalNewCameraMatrixWithParams return the library's result as a new
// matrix (Mat_Close).

#include <opencv2/calib3d.hpp>

#include <cstddef>

#include "cvbind/core.h"
#include "cvbind/records.h"

namespace cvbind::wrap {

// 30 iterations or a change below the 64-bit float epsilon; the RMS
// reprojection error.
CVBIND_API double CalibrateCamera(Points3fVector* objectPoints, Points2fVector* imagePoints, Size imageSize,
                                  cv::Mat* cameraMatrix, cv::Mat* distCoeffs, cv::Mat* rvecs, cv::Mat* tvecs,
                                  int flag);
// 100 iterations or a change below the 64-bit float epsilon.
CVBIND_API double Fisheye_Calibrate(Points3fVector* objectPoints, Points2fVector* imagePoints, Size size,
                                    cv::Mat* k, cv::Mat* d, cv::Mat* rvecs, cv::Mat* tvecs, int flags);
// Skew 0.
CVBIND_API void Fisheye_DistortPoints(cv::Mat* undistorted, cv::Mat* distorted, cv::Mat* k, cv::Mat* d);
// No new camera matrix, output size that of the input.
CVBIND_API void Fisheye_UndistortImage(cv::Mat* distorted, cv::Mat* undistorted, cv::Mat* k, cv::Mat* d);
CVBIND_API void Fisheye_UndistortImageWithParams(cv::Mat* distorted, cv::Mat* undistorted, cv::Mat* k, cv::Mat* d,
                                                 cv::Mat* knew, Size size);
// 10 iterations or a change below 1e-8.
CVBIND_API void Fisheye_UndistortPoints(cv::Mat* distorted, cv::Mat* undistorted, cv::Mat* k, cv::Mat* d,
                                        cv::Mat* r, cv::Mat* p);
CVBIND_API void Fisheye_EstimateNewCameraMatrixForUndistortRectify(cv::Mat* k, cv::Mat* d, Size imgSize,
                                                                   cv::Mat* r, cv::Mat* p, double balance,
                                                                   Size newSize, double fovScale);
CVBIND_API void InitUndistortRectifyMap(cv::Mat* cameraMatrix, cv::Mat* distCoeffs, cv::Mat* r,
                                        cv::Mat* newCameraMatrix, Size size, int m1type, cv::Mat* map1,
                                        cv::Mat* map2);
// validPixROI is read, handed to the library, and receives its answer.
CVBIND_API cv::Mat* GetOptimalNewCameraMatrixWithParams(cv::Mat* cameraMatrix, cv::Mat* distCoeffs, Size size,
                                                        double alpha, Size newImgSize, Rect* validPixROI,
                                                        bool centerPrincipalPoint);
CVBIND_API void Undistort(cv::Mat* src, cv::Mat* dst, cv::Mat* cameraMatrix, cv::Mat* distCoeffs,
                          cv::Mat* newCameraMatrix);
CVBIND_API void UndistortPoints(cv::Mat* distorted, cv::Mat* undistorted, cv::Mat* k, cv::Mat* d, cv::Mat* r,
                                cv::Mat* p);
CVBIND_API bool CheckChessboard(cv::Mat* img, Size sz);
CVBIND_API bool FindChessboardCorners(cv::Mat* image, Size patternSize, cv::Mat* corners, int flags);
CVBIND_API bool FindChessboardCornersSB(cv::Mat* image, Size patternSize, cv::Mat* corners, int flags);
CVBIND_API bool FindChessboardCornersSBWithMeta(cv::Mat* image, Size patternSize, cv::Mat* corners, int flags,
                                                cv::Mat* meta);
CVBIND_API void DrawChessboardCorners(cv::Mat* image, Size patternSize, cv::Mat* corners, bool patternWasFound);
// No inlier output, RANSAC, threshold 3, 2000 iterations, confidence 0.99, 10 refining iterations.
CVBIND_API cv::Mat* EstimateAffinePartial2D(Point2fVector* from, Point2fVector* to);
CVBIND_API cv::Mat* EstimateAffinePartial2DWithParams(Point2fVector* from, Point2fVector* to, cv::Mat* inliers,
                                                      int method, double ransacReprojThreshold, size_t maxIters,
                                                      double confidence, size_t refineIters);
CVBIND_API cv::Mat* EstimateAffine2D(Point2fVector* from, Point2fVector* to);
CVBIND_API cv::Mat* EstimateAffine2DWithParams(Point2fVector* from, Point2fVector* to, cv::Mat* inliers,
                                               int method, double ransacReprojThreshold, size_t maxIters,
                                               double confidence, size_t refineIters);
CVBIND_API void TriangulatePoints(cv::Mat* projMatr1, cv::Mat* projMatr2, Point2fVector* projPoints1,
                                  Point2fVector* projPoints2, cv::Mat* points4D);
CVBIND_API void ConvertPointsFromHomogeneous(cv::Mat* src, cv::Mat* dst);
// No Jacobian.
CVBIND_API void Rodrigues(cv::Mat* src, cv::Mat* dst);
CVBIND_API bool SolvePnP(Point3fVector* objectPoints, Point2fVector* imagePoints, cv::Mat* cameraMatrix,
                         cv::Mat* distCoeffs, cv::Mat* rvec, cv::Mat* tvec, bool useExtrinsicGuess, int flags);

}  // namespace cvbind::wrap
