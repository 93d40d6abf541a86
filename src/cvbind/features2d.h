#pragma once
// Feature detection and matching wrapper family. Every detector and matcher
// handle is a heap holder of the library's shared pointer (cv::Ptr<Kind>*);
// its _Close ignores null, gives up the holder's share and frees the holder.
// Key points and matches cross as KeyPoints, DMatches and MultiDMatches
// arrays, freed with KeyPoints_Close, DMatches_Close, MultiDMatches_Close.

#include <opencv2/features2d.hpp>

#include <cstdint>

#include "cvbind/records.h"

namespace cvbind {

extern "C" {

// The blob detector's parameters, field for field (the contour-keeping flag
// is not carried and stays off).
struct SimpleBlobDetectorParams {
  uint8_t blobColor;
  bool filterByArea;
  bool filterByCircularity;
  bool filterByColor;
  bool filterByConvexity;
  bool filterByInertia;
  float maxArea;
  float maxCircularity;
  float maxConvexity;
  float maxInertiaRatio;
  float maxThreshold;
  float minArea;
  float minCircularity;
  float minConvexity;
  float minDistBetweenBlobs;
  float minInertiaRatio;
  uint64_t minRepeatability;
  float minThreshold;
  float thresholdStep;
};

}  // extern "C"

}  // namespace cvbind

namespace cvbind::wrap {

// The _Detect members: no mask. _DetectAndCompute: the caller's mask, key
// points found afresh. _Compute: the caller's key points (only read); the
// library may drop some, and the result holds those that remain.
#define CVBIND_DECLARE_DETECTOR(Kind)                                             \
  CVBIND_API KeyPoints Kind##_Detect(cv::Ptr<cv::Kind>* d, cv::Mat* src);         \
  CVBIND_API void Kind##_Close(cv::Ptr<cv::Kind>* d);
#define CVBIND_DECLARE_EXTRACTOR(Kind)                                                                   \
  CVBIND_DECLARE_DETECTOR(Kind)                                                                          \
  CVBIND_API KeyPoints Kind##_DetectAndCompute(cv::Ptr<cv::Kind>* d, cv::Mat* src, cv::Mat* mask,        \
                                               cv::Mat* desc);                                           \
  CVBIND_API KeyPoints Kind##_Compute(cv::Ptr<cv::Kind>* d, cv::Mat* src, KeyPoints kp, cv::Mat* desc);

CVBIND_DECLARE_EXTRACTOR(AKAZE)
CVBIND_DECLARE_DETECTOR(AgastFeatureDetector)
CVBIND_DECLARE_EXTRACTOR(BRISK)
CVBIND_DECLARE_DETECTOR(FastFeatureDetector)
CVBIND_DECLARE_DETECTOR(GFTTDetector)
CVBIND_DECLARE_EXTRACTOR(KAZE)
CVBIND_DECLARE_DETECTOR(MSER)
CVBIND_DECLARE_EXTRACTOR(ORB)
CVBIND_DECLARE_DETECTOR(SimpleBlobDetector)
CVBIND_DECLARE_EXTRACTOR(SIFT)
#undef CVBIND_DECLARE_DETECTOR
#undef CVBIND_DECLARE_EXTRACTOR

// MLDB descriptors of full size and 3 channels, threshold 0.001, 4 octaves of
// 4 layers, diffusivity Perona-Malik g2.
CVBIND_API cv::Ptr<cv::AKAZE>* AKAZE_Create();
// Threshold 10, non-maximum suppression, OAST 9/16.
CVBIND_API cv::Ptr<cv::AgastFeatureDetector>* AgastFeatureDetector_Create();
// Threshold 30, 3 octaves, pattern scale 1.
CVBIND_API cv::Ptr<cv::BRISK>* BRISK_Create();
// Threshold 10, non-maximum suppression, type 9/16.
CVBIND_API cv::Ptr<cv::FastFeatureDetector>* FastFeatureDetector_Create();
CVBIND_API cv::Ptr<cv::FastFeatureDetector>* FastFeatureDetector_CreateWithParams(int threshold,
                                                                                  bool nonmaxSuppression,
                                                                                  int type);
// At most 1000 corners, quality 0.01, distance 1, block 3, Harris off, k 0.04.
CVBIND_API cv::Ptr<cv::GFTTDetector>* GFTTDetector_Create();
// Not extended, not upright, threshold 0.001, 4 octaves of 4 layers, g2.
CVBIND_API cv::Ptr<cv::KAZE>* KAZE_Create();
// The library's defaults (delta 5, areas 60 to 14400, ...).
CVBIND_API cv::Ptr<cv::MSER>* MSER_Create();
// 500 features, scale 1.2, 8 levels, edge 31, first level 0, WTA_K 2,
// Harris score, patch 31, FAST threshold 20.
CVBIND_API cv::Ptr<cv::ORB>* ORB_Create();
CVBIND_API cv::Ptr<cv::ORB>* ORB_CreateWithParams(int nfeatures, float scaleFactor, int nlevels, int edgeThreshold,
                                                  int firstLevel, int WTA_K, int scoreType, int patchSize,
                                                  int fastThreshold);
CVBIND_API cv::Ptr<cv::SimpleBlobDetector>* SimpleBlobDetector_Create();
CVBIND_API cv::Ptr<cv::SimpleBlobDetector>* SimpleBlobDetector_Create_WithParams(SimpleBlobDetectorParams params);
// The library's default parameter set.
CVBIND_API SimpleBlobDetectorParams SimpleBlobDetectorParams_Create();
// No feature limit, 3 layers, contrast 0.04, edge 10, sigma 1.6.
CVBIND_API cv::Ptr<cv::SIFT>* SIFT_Create();

// Norm L2, no cross-check.
CVBIND_API cv::Ptr<cv::BFMatcher>* BFMatcher_Create();
CVBIND_API cv::Ptr<cv::BFMatcher>* BFMatcher_CreateWithParams(int normType, bool crossCheck);
CVBIND_API DMatches BFMatcher_Match(cv::Ptr<cv::BFMatcher>* b, cv::Mat* query, cv::Mat* train);
// One inner array per query row, at most k matches each; no mask.
CVBIND_API MultiDMatches BFMatcher_KnnMatch(cv::Ptr<cv::BFMatcher>* b, cv::Mat* query, cv::Mat* train, int k);
CVBIND_API void BFMatcher_Close(cv::Ptr<cv::BFMatcher>* b);
// The library's default index and search parameters.
CVBIND_API cv::Ptr<cv::FlannBasedMatcher>* FlannBasedMatcher_Create();
CVBIND_API MultiDMatches FlannBasedMatcher_KnnMatch(cv::Ptr<cv::FlannBasedMatcher>* f, cv::Mat* query,
                                                    cv::Mat* train, int k);
CVBIND_API void FlannBasedMatcher_Close(cv::Ptr<cv::FlannBasedMatcher>* f);

CVBIND_API void DrawKeyPoints(cv::Mat* src, KeyPoints kp, cv::Mat* dst, Scalar color, int flags);
// A matchesMask of length 0 draws every match.
CVBIND_API void DrawMatches(cv::Mat* img1, KeyPoints kp1, cv::Mat* img2, KeyPoints kp2, DMatches matches1to2,
                            cv::Mat* outImg, Scalar matchesColor, Scalar pointColor, ByteArray matchesMask,
                            int flags);

}  // namespace cvbind::wrap

// The two overloadable members: exported under the platform's encoded (C++)
// names, which carry their parameter types, so they live in the global
// namespace with C++ linkage.
CVBIND_VISIBLE cvbind::MultiDMatches BFMatcher_KnnMatchWithParams(cv::Ptr<cv::BFMatcher>* b, cv::Mat* query,
                                                                  cv::Mat* train, int k, cv::Mat* mask,
                                                                  bool compactResult);
CVBIND_VISIBLE cvbind::MultiDMatches FlannBasedMatcher_KnnMatchWithParams(cv::Ptr<cv::FlannBasedMatcher>* f,
                                                                          cv::Mat* query, cv::Mat* train, int k,
                                                                          cv::Mat* mask, bool compactResult);

// Record <-> library parameter set: helpers of the blob detector members, not
// part of the C interface, exported under their encoded names like the two
// matcher members above.
CVBIND_VISIBLE cv::SimpleBlobDetector::Params ConvertCParamsToCPPParams(cvbind::SimpleBlobDetectorParams params);
CVBIND_VISIBLE cvbind::SimpleBlobDetectorParams ConvertCPPParamsToCParams(const cv::SimpleBlobDetector::Params& params);
