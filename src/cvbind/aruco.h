#pragma once
// Square-marker wrapper family. OpenCV 4.6 has the marker detector only in
// its pre-4.7 contrib form (free functions over a dictionary and a parameter
// set), so the detector, its parameter record and its refinement values are
// the layer's own records, and detection hands every parameter to
// cv::aruco::detectMarkers explicitly.

#include <opencv2/aruco.hpp>

#include "cvbind/core.h"
#include "cvbind/records.h"

namespace cvbind {

// The parameter record, every value set to the detector's defaults. The
// last five have no accessor; OpenCV 4.6 has no minGroupDistance or
// relativeCornerRefinmentWinSize, so those two are kept but not used.
struct ArucoDetectorParameters {
  int adaptiveThreshWinSizeMin = 3;
  int adaptiveThreshWinSizeMax = 23;
  int adaptiveThreshWinSizeStep = 10;
  double adaptiveThreshConstant = 7;
  double minMarkerPerimeterRate = 0.03;
  double maxMarkerPerimeterRate = 4;
  double polygonalApproxAccuracyRate = 0.03;
  double minCornerDistanceRate = 0.05;
  int minDistanceToBorder = 3;
  // OpenCV 4.6's own default is 0.05.
  double minMarkerDistanceRate = 0.125;
  int cornerRefinementMethod = 0;  // no refinement
  int cornerRefinementWinSize = 5;
  int cornerRefinementMaxIterations = 30;
  double cornerRefinementMinAccuracy = 0.1;
  int markerBorderBits = 1;
  int perspectiveRemovePixelPerCell = 4;
  double perspectiveRemoveIgnoredMarginPerCell = 0.13;
  double maxErroneousBitsInBorderRate = 0.35;
  double minOtsuStdDev = 5;
  double errorCorrectionRate = 0.6;
  float aprilTagQuadDecimate = 0;
  float aprilTagQuadSigma = 0;
  int aprilTagMinClusterPixels = 5;
  int aprilTagMaxNmaxima = 10;
  float aprilTagCriticalRad = 10 * static_cast<float>(CV_PI) / 180;
  float aprilTagMaxLineFitMse = 10;
  int aprilTagMinWhiteBlackDiff = 5;
  int aprilTagDeglitch = 0;
  bool detectInvertedMarker = false;
  float minGroupDistance = 0.21f;
  float relativeCornerRefinmentWinSize = 0.3f;
  bool useAruco3Detection = false;
  int minSideLengthCanonicalImg = 32;
  float minMarkerLengthRatioOriginalImg = 0;
};

// Values for refining detected markers against a board; kept with the detector.
struct ArucoRefineParameters {
  float minRepDistance = 10;
  float errorCorrectionRate = 3;
  bool checkAllOrders = true;
};

struct ArucoDetector {
  cv::Ptr<cv::aruco::Dictionary> dictionary;
  ArucoDetectorParameters parameters;
  ArucoRefineParameters refine;
};

using ArucoDictionary = cv::aruco::Dictionary;

}  // namespace cvbind

namespace cvbind::wrap {

// Over dictionary 0 (4 × 4 bits, 50 markers) and the default parameters.
CVBIND_API ArucoDetector* ArucoDetector_New();
// Over copies of the dictionary and the parameters: later changes to the
// record do not reach the detector.
CVBIND_API ArucoDetector* ArucoDetector_NewWithParams(ArucoDictionary* dictionary, ArucoDetectorParameters* params);
CVBIND_API void ArucoDetector_Close(ArucoDetector* ad);
// markerCorners and rejectedCandidates are refilled (four corners a marker);
// markerIds receives a new array (IntVector_Close).
CVBIND_API void ArucoDetector_DetectMarkers(ArucoDetector* ad, cv::Mat* inputArr, Points2fVector* markerCorners,
                                            IntVector* markerIds, Points2fVector* rejectedCandidates);
// Ids: none, or one per corner list. The colour's fourth value is not used.
CVBIND_API void ArucoDrawDetectedMarkers(cv::Mat* image, Points2fVector* markerCorners, IntVector markerIds,
                                         Scalar borderColor);
CVBIND_API void ArucoGenerateImageMarker(int dictionaryId, int id, int sidePixels, cv::Mat* img, int borderBits);
// Lives until the process ends (no release function).
CVBIND_API ArucoDictionary* getPredefinedDictionary(int dictionaryId);
// A record of the defaults above; lives until the process ends.
CVBIND_API ArucoDetectorParameters* ArucoDetectorParameters_Create();

// One setter and one getter per parameter with an accessor.
#define CVBIND_ARUCO_PARAMETERS(X)                                            \
  X(AdaptiveThreshWinSizeMin, adaptiveThreshWinSizeMin, int)                  \
  X(AdaptiveThreshWinSizeMax, adaptiveThreshWinSizeMax, int)                  \
  X(AdaptiveThreshWinSizeStep, adaptiveThreshWinSizeStep, int)                \
  X(AdaptiveThreshConstant, adaptiveThreshConstant, double)                   \
  X(MinMarkerPerimeterRate, minMarkerPerimeterRate, double)                   \
  X(MaxMarkerPerimeterRate, maxMarkerPerimeterRate, double)                   \
  X(PolygonalApproxAccuracyRate, polygonalApproxAccuracyRate, double)         \
  X(MinCornerDistanceRate, minCornerDistanceRate, double)                     \
  X(MinDistanceToBorder, minDistanceToBorder, int)                            \
  X(MinMarkerDistanceRate, minMarkerDistanceRate, double)                     \
  X(CornerRefinementMethod, cornerRefinementMethod, int)                      \
  X(CornerRefinementWinSize, cornerRefinementWinSize, int)                    \
  X(CornerRefinementMaxIterations, cornerRefinementMaxIterations, int)        \
  X(CornerRefinementMinAccuracy, cornerRefinementMinAccuracy, double)         \
  X(MarkerBorderBits, markerBorderBits, int)                                  \
  X(PerspectiveRemovePixelPerCell, perspectiveRemovePixelPerCell, int)        \
  X(PerspectiveRemoveIgnoredMarginPerCell, perspectiveRemoveIgnoredMarginPerCell, double) \
  X(MaxErroneousBitsInBorderRate, maxErroneousBitsInBorderRate, double)       \
  X(MinOtsuStdDev, minOtsuStdDev, double)                                     \
  X(ErrorCorrectionRate, errorCorrectionRate, double)                         \
  X(AprilTagQuadDecimate, aprilTagQuadDecimate, float)                        \
  X(AprilTagQuadSigma, aprilTagQuadSigma, float)                              \
  X(AprilTagMinClusterPixels, aprilTagMinClusterPixels, int)                  \
  X(AprilTagMaxNmaxima, aprilTagMaxNmaxima, int)                              \
  X(AprilTagCriticalRad, aprilTagCriticalRad, float)                          \
  X(AprilTagMaxLineFitMse, aprilTagMaxLineFitMse, float)                      \
  X(AprilTagMinWhiteBlackDiff, aprilTagMinWhiteBlackDiff, int)                \
  X(AprilTagDeglitch, aprilTagDeglitch, int)                                  \
  X(DetectInvertedMarker, detectInvertedMarker, bool)

#define CVBIND_DECLARE_ARUCO_PARAMETER(Name, field, T)                                          \
  CVBIND_API void ArucoDetectorParameters_Set##Name(ArucoDetectorParameters* ap, T value);      \
  CVBIND_API T ArucoDetectorParameters_Get##Name(ArucoDetectorParameters* ap);
CVBIND_ARUCO_PARAMETERS(CVBIND_DECLARE_ARUCO_PARAMETER)
#undef CVBIND_DECLARE_ARUCO_PARAMETER

}  // namespace cvbind::wrap
