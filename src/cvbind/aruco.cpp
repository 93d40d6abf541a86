// Square-marker wrapper family over OpenCV 4.6's contrib marker module.

#include "cvbind/aruco.h"

#include <string>

#include "cvbind/convert.h"
#include "cvbind/keep.h"

namespace cvbind::wrap {
namespace {

// The library's parameter set with every value taken from the record, so no
// default of the installed version leaks through.
cv::Ptr<cv::aruco::DetectorParameters> ToLibrary(const ArucoDetectorParameters& p) {
  // Built anew for each detection from the detector's own record. A field added to the record has
  // no effect on detection until it is copied here too.
  auto out = cv::aruco::DetectorParameters::create();
  // Detection thresholds the image once per window size from min to max: the defaults 3, 23 and 10
  // give sizes 3, 13 and 23.
  out->adaptiveThreshWinSizeMin = p.adaptiveThreshWinSizeMin;
  out->adaptiveThreshWinSizeMax = p.adaptiveThreshWinSizeMax;
  out->adaptiveThreshWinSizeStep = p.adaptiveThreshWinSizeStep;
  out->adaptiveThreshConstant = p.adaptiveThreshConstant;
  out->minMarkerPerimeterRate = p.minMarkerPerimeterRate;
  out->maxMarkerPerimeterRate = p.maxMarkerPerimeterRate;
  out->polygonalApproxAccuracyRate = p.polygonalApproxAccuracyRate;
  out->minCornerDistanceRate = p.minCornerDistanceRate;
  out->minDistanceToBorder = p.minDistanceToBorder;
  out->minMarkerDistanceRate = p.minMarkerDistanceRate;
  out->cornerRefinementMethod = p.cornerRefinementMethod;
  out->cornerRefinementWinSize = p.cornerRefinementWinSize;
  out->cornerRefinementMaxIterations = p.cornerRefinementMaxIterations;
  out->cornerRefinementMinAccuracy = p.cornerRefinementMinAccuracy;
  out->markerBorderBits = p.markerBorderBits;
  out->perspectiveRemovePixelPerCell = p.perspectiveRemovePixelPerCell;
  // OpenCV truncates margin times cell size to whole pixels: 0.13 × 4 ignores 0 pixels at each
  // cell edge, while 0.13 × 8 would ignore 1.
  out->perspectiveRemoveIgnoredMarginPerCell = p.perspectiveRemoveIgnoredMarginPerCell;
  out->maxErroneousBitsInBorderRate = p.maxErroneousBitsInBorderRate;
  out->minOtsuStdDev = p.minOtsuStdDev;
  out->errorCorrectionRate = p.errorCorrectionRate;
  out->aprilTagQuadDecimate = p.aprilTagQuadDecimate;
  out->aprilTagQuadSigma = p.aprilTagQuadSigma;
  out->aprilTagMinClusterPixels = p.aprilTagMinClusterPixels;
  out->aprilTagMaxNmaxima = p.aprilTagMaxNmaxima;
  out->aprilTagCriticalRad = p.aprilTagCriticalRad;
  out->aprilTagMaxLineFitMse = p.aprilTagMaxLineFitMse;
  out->aprilTagMinWhiteBlackDiff = p.aprilTagMinWhiteBlackDiff;
  out->aprilTagDeglitch = p.aprilTagDeglitch;
  out->detectInvertedMarker = p.detectInvertedMarker;
  out->useAruco3Detection = p.useAruco3Detection;
  out->minSideLengthCanonicalImg = p.minSideLengthCanonicalImg;
  out->minMarkerLengthRatioOriginalImg = p.minMarkerLengthRatioOriginalImg;
  return out;
}

}  // namespace

ArucoDetector* ArucoDetector_New() {
  try {
    return new ArucoDetector{cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_50), {}, {}};
  } CVBIND_CATCH(nullptr)
}

ArucoDetector* ArucoDetector_NewWithParams(ArucoDictionary* dictionary, ArucoDetectorParameters* params) {
  try {
    // Both arguments are dereferenced and so must not be null. The detector holds its own objects,
    // so the caller's may go away afterwards.
    return new ArucoDetector{cv::makePtr<cv::aruco::Dictionary>(*dictionary), *params, {}};
  } CVBIND_CATCH(nullptr)
}

// Also drops the detector's reference to its dictionary; a null pointer is a no-op.
void ArucoDetector_Close(ArucoDetector* ad) { delete ad; }

void ArucoDetector_DetectMarkers(ArucoDetector* ad, cv::Mat* inputArr, Points2fVector* markerCorners,
                                 IntVector* markerIds, Points2fVector* rejectedCandidates) {
  try {
    // OpenCV fills a std::vector, which is turned into the C array only after detection succeeds,
    // so markerIds is not written when detectMarkers throws. Entry i belongs to corner list i.
    std::vector<int> ids;
    cv::aruco::detectMarkers(*inputArr, ad->dictionary, *markerCorners, ids, ToLibrary(ad->parameters),
                             *rejectedCandidates);
    *markerIds = ToIntVector(ids);
  } CVBIND_CATCH()
}

void ArucoDrawDetectedMarkers(cv::Mat* image, Points2fVector* markerCorners, IntVector markerIds,
                              Scalar borderColor) {
  try {
    const cv::Scalar colour(borderColor.val1, borderColor.val2, borderColor.val3, 0);
    const auto ids = Copy(markerIds.val, markerIds.length);
    // Without ids only the marker outlines and corner marks are drawn. Otherwise OpenCV also
    // writes each id and requires as many ids as corner lists: 3 lists with 2 ids fail its
    // assertion.
    if (ids.empty()) {
      cv::aruco::drawDetectedMarkers(*image, *markerCorners, cv::noArray(), colour);
    } else {
      cv::aruco::drawDetectedMarkers(*image, *markerCorners, ids, colour);
    }
  } CVBIND_CATCH()
}

// The id must exist in the dictionary, and the side must allow one pixel per cell, border
// included: a 4 × 4 marker with borderBits 1 needs sidePixels of at least 4 + 2 × 1 = 6.
void ArucoGenerateImageMarker(int dictionaryId, int id, int sidePixels, cv::Mat* img, int borderBits) {
  try {
    // OpenCV 4.6 calls it drawMarker.
    cv::aruco::drawMarker(cv::aruco::getPredefinedDictionary(dictionaryId), id, sidePixels, *img, borderBits);
  } CVBIND_CATCH()
}

ArucoDictionary* getPredefinedDictionary(int dictionaryId) {
  try {
    // The id is part of the key, so dictionaries do not share an entry: id 0 is kept as
    // "ArucoDictionary 0". The kept object is a copy of OpenCV's dictionary, made by the callback.
    return KeepUntilExit<ArucoDictionary>("ArucoDictionary " + std::to_string(dictionaryId), [&] {
      return std::make_unique<ArucoDictionary>(*cv::aruco::getPredefinedDictionary(dictionaryId));
    });
  } CVBIND_CATCH(nullptr)
}

ArucoDetectorParameters* ArucoDetectorParameters_Create() {
  try {
    // Each call makes a separate record, so setters used on one do not alter another.
    return KeepUntilExit(std::make_unique<ArucoDetectorParameters>());
  } CVBIND_CATCH(nullptr)
}

// Defines the accessors from the same list that declares them in the header, so one new list entry
// adds both. MarkerBorderBits, for instance, becomes a Set and Get pair on ap->markerBorderBits.
// ap must point to a live record.
#define CVBIND_ARUCO_PARAMETER(Name, field, T)                                                       \
  void ArucoDetectorParameters_Set##Name(ArucoDetectorParameters* ap, T value) { ap->field = value; } \
  T ArucoDetectorParameters_Get##Name(ArucoDetectorParameters* ap) { return ap->field; }
// Setters store values unchecked; a bad one surfaces only at detection, where OpenCV asserts, for
// example, that the smallest threshold window is at least 3.
CVBIND_ARUCO_PARAMETERS(CVBIND_ARUCO_PARAMETER)
#undef CVBIND_ARUCO_PARAMETER

}  // namespace cvbind::wrap
