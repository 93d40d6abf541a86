// Feature detection and matching wrapper family.

#include "cvbind/features2d.h"

#include "cvbind/convert.h"

namespace cvbind {
namespace {

// Copies the points into a new array that the caller owns. An empty list still gives a non-null
// pointer with length 0, which tells "nothing found" from the null pointer of a failed call.
KeyPoints ToKeyPoints(const std::vector<cv::KeyPoint>& list) {
  auto* out = new KeyPoint[list.size()];
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& k = list[i];
    // The values are matched to the record by position, so their order must follow its field
    // order.
    out[i] = {k.pt.x, k.pt.y, k.size, k.angle, k.response, k.octave, k.class_id};
  }
  return {out, static_cast<int32_t>(list.size())};
}

// The 64-bit values narrow to the library's 32-bit floats.
std::vector<cv::KeyPoint> FromKeyPoints(KeyPoints kps) {
  std::vector<cv::KeyPoint> out;
  // A length of 0 leaves the loop unentered, so the pointer is not read and may be null.
  for (int32_t i = 0; i < kps.length; ++i) {
    const auto& k = kps.keypoints[i];
    out.emplace_back(static_cast<float>(k.x), static_cast<float>(k.y), static_cast<float>(k.size),
                     static_cast<float>(k.angle), static_cast<float>(k.response), k.octave, k.classID);
  }
  return out;
}

DMatches ToDMatches(const std::vector<cv::DMatch>& list) {
  auto* out = new DMatch[list.size()];
  for (size_t i = 0; i < list.size(); ++i) {
    out[i] = {list[i].queryIdx, list[i].trainIdx, list[i].imgIdx, list[i].distance};
  }
  return {out, static_cast<int32_t>(list.size())};
}

// Two levels of ownership: the outer array and a separate array for each inner list. An empty
// inner list still takes its place with length 0, so positions match those of the input.
MultiDMatches ToMultiDMatches(const std::vector<std::vector<cv::DMatch>>& lists) {
  auto* out = new DMatches[lists.size()];
  for (size_t i = 0; i < lists.size(); ++i) out[i] = ToDMatches(lists[i]);
  return {out, static_cast<int32_t>(lists.size())};
}

// The shared bodies of every kind's members; name is the wrapper reported on failure.
KeyPoints Detect(cv::Feature2D& detector, cv::Mat& src, const char* name) {
  // The conversion stands inside the try as well, so a failed allocation there also ends in the
  // empty result instead of an exception leaving the wrapper.
  try {
    std::vector<cv::KeyPoint> found;
    detector.detect(src, found);
    return ToKeyPoints(found);
  } CVBIND_CATCH_AS(name, KeyPoints{})
}

KeyPoints DetectAndCompute(cv::Feature2D& detector, cv::Mat& src, cv::Mat& mask, cv::Mat& desc, const char* name) {
  try {
    std::vector<cv::KeyPoint> found;
    // The final false tells the library to find the points itself rather than use those in found.
    // Row i of desc belongs to point i of the result, so the two must be kept in the same order.
    detector.detectAndCompute(src, mask, found, desc, false);
    return ToKeyPoints(found);
  } CVBIND_CATCH_AS(name, KeyPoints{})
}

KeyPoints Compute(cv::Feature2D& extractor, cv::Mat& src, KeyPoints kp, cv::Mat& desc, const char* name) {
  try {
    // The library edits the list in place and may remove points it can't describe, so it works on
    // a copy. Rows of desc pair with the returned points, not with the caller's: if the first of
    // three points is dropped, row 0 describes the caller's second one.
    auto points = FromKeyPoints(kp);
    extractor.compute(src, points, desc);
    return ToKeyPoints(points);
  } CVBIND_CATCH_AS(name, KeyPoints{})
}

// Shared by both matchers, with and without a mask. A non-empty mask has one row per query row and
// one column per train row, and zero forbids the pair. With compactResult the brute-force matcher
// leaves out queries without a match, so a caller must then read queryIdx rather than rely on the
// outer position.
MultiDMatches KnnMatch(cv::DescriptorMatcher& matcher, cv::Mat& query, cv::Mat& train, int k, const cv::Mat& mask,
                       bool compactResult, const char* name) {
  try {
    std::vector<std::vector<cv::DMatch>> matches;
    matcher.knnMatch(query, train, matches, k, mask, compactResult);
    return ToMultiDMatches(matches);
  } CVBIND_CATCH_AS(name, MultiDMatches{})
}

// A new holder of the library object, or null when making it failed.
template <class T>
cv::Ptr<T>* Hold(cv::Ptr<T> object) {
  // Moving hands over the share instead of adding one, so the heap holder has the only share that
  // this function leaves behind.
  return new cv::Ptr<T>(std::move(object));
}

}  // namespace

namespace wrap {

// Kind is pasted into both the function name and the reported name, so the two can't drift apart:
// ORB gives ORB_Detect and "ORB_Detect". In **d the first star reaches the cv::Ptr and the second
// the detector, which then binds to the common cv::Feature2D base.
#define CVBIND_DETECTOR(Kind)                                                            \
  KeyPoints Kind##_Detect(cv::Ptr<cv::Kind>* d, cv::Mat* src) {                          \
    return Detect(**d, *src, #Kind "_Detect");                                           \
  }                                                                                      \
  void Kind##_Close(cv::Ptr<cv::Kind>* d) { delete d; }
// For kinds that also compute descriptors; it expands the detector macro first, so Detect and
// Close come with it.
#define CVBIND_EXTRACTOR(Kind)                                                                          \
  CVBIND_DETECTOR(Kind)                                                                                 \
  KeyPoints Kind##_DetectAndCompute(cv::Ptr<cv::Kind>* d, cv::Mat* src, cv::Mat* mask, cv::Mat* desc) { \
    return DetectAndCompute(**d, *src, *mask, *desc, #Kind "_DetectAndCompute");                        \
  }                                                                                                     \
  KeyPoints Kind##_Compute(cv::Ptr<cv::Kind>* d, cv::Mat* src, KeyPoints kp, cv::Mat* desc) {           \
    return Compute(**d, *src, kp, *desc, #Kind "_Compute");                                             \
  }

// Each kind must use the same macro family here as in the header. A kind declared as an extractor
// but defined as a detector would lack its DetectAndCompute and Compute definitions at link time.
CVBIND_EXTRACTOR(AKAZE)
CVBIND_DETECTOR(AgastFeatureDetector)
CVBIND_EXTRACTOR(BRISK)
CVBIND_DETECTOR(FastFeatureDetector)
CVBIND_DETECTOR(GFTTDetector)
CVBIND_EXTRACTOR(KAZE)
CVBIND_DETECTOR(MSER)
CVBIND_EXTRACTOR(ORB)
CVBIND_DETECTOR(SimpleBlobDetector)
CVBIND_EXTRACTOR(SIFT)
#undef CVBIND_DETECTOR
#undef CVBIND_EXTRACTOR

cv::Ptr<cv::AKAZE>* AKAZE_Create() {
  try {
    // OpenCV 4.6 has no point limit parameter; its detector keeps every point.
    return Hold(cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, 0.001f, 4, 4, cv::KAZE::DIFF_PM_G2));
  } CVBIND_CATCH(nullptr)
}

cv::Ptr<cv::AgastFeatureDetector>* AgastFeatureDetector_Create() {
  try {
    return Hold(cv::AgastFeatureDetector::create(10, true, cv::AgastFeatureDetector::OAST_9_16));
  } CVBIND_CATCH(nullptr)
}

cv::Ptr<cv::BRISK>* BRISK_Create() {
  try {
    return Hold(cv::BRISK::create(30, 3, 1.0f));
  } CVBIND_CATCH(nullptr)
}

cv::Ptr<cv::FastFeatureDetector>* FastFeatureDetector_CreateWithParams(int threshold, bool nonmaxSuppression,
                                                                       int type) {
  try {
    // type is the number of a DetectorType enumerator and is handed on as it is.
    return Hold(cv::FastFeatureDetector::create(threshold, nonmaxSuppression,
                                                static_cast<cv::FastFeatureDetector::DetectorType>(type)));
  } CVBIND_CATCH(nullptr)
}

cv::Ptr<cv::FastFeatureDetector>* FastFeatureDetector_Create() {
  // No try is needed here: the call below catches failures and its null is passed on.
  return FastFeatureDetector_CreateWithParams(10, true, cv::FastFeatureDetector::TYPE_9_16);
}

cv::Ptr<cv::GFTTDetector>* GFTTDetector_Create() {
  try {
    return Hold(cv::GFTTDetector::create(1000, 0.01, 1, 3, false, 0.04));
  } CVBIND_CATCH(nullptr)
}

cv::Ptr<cv::KAZE>* KAZE_Create() {
  try {
    return Hold(cv::KAZE::create(false, false, 0.001f, 4, 4, cv::KAZE::DIFF_PM_G2));
  } CVBIND_CATCH(nullptr)
}

cv::Ptr<cv::MSER>* MSER_Create() {
  try {
    // The values are written out, so this detector would keep them even if the library's own
    // defaults changed.
    return Hold(cv::MSER::create(5, 60, 14400, 0.25, 0.2, 200, 1.01, 0.003, 5));
  } CVBIND_CATCH(nullptr)
}

cv::Ptr<cv::ORB>* ORB_CreateWithParams(int nfeatures, float scaleFactor, int nlevels, int edgeThreshold,
                                       int firstLevel, int WTA_K, int scoreType, int patchSize, int fastThreshold) {
  try {
    return Hold(cv::ORB::create(nfeatures, scaleFactor, nlevels, edgeThreshold, firstLevel, WTA_K,
                                static_cast<cv::ORB::ScoreType>(scoreType), patchSize, fastThreshold));
  } CVBIND_CATCH(nullptr)
}

cv::Ptr<cv::ORB>* ORB_Create() { return ORB_CreateWithParams(500, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20); }

cv::Ptr<cv::SimpleBlobDetector>* SimpleBlobDetector_Create() {
  try {
    return Hold(cv::SimpleBlobDetector::create());
  } CVBIND_CATCH(nullptr)
}

cv::Ptr<cv::SimpleBlobDetector>* SimpleBlobDetector_Create_WithParams(SimpleBlobDetectorParams params) {
  try {
    // The leading :: names the converter in the global namespace, where the header declares it. It
    // is called inside the try, so its failures are caught too.
    return Hold(cv::SimpleBlobDetector::create(::ConvertCParamsToCPPParams(params)));
  } CVBIND_CATCH(nullptr)
}

// Gives callers a filled record to adjust before SimpleBlobDetector_Create_WithParams. On failure
// the record is all zero, which is not the default set.
SimpleBlobDetectorParams SimpleBlobDetectorParams_Create() {
  try {
    return ::ConvertCPPParamsToCParams(cv::SimpleBlobDetector::Params());
  } CVBIND_CATCH(SimpleBlobDetectorParams{})
}

cv::Ptr<cv::SIFT>* SIFT_Create() {
  try {
    // OpenCV 4.6 has no precise-upscaling switch; its SIFT upscales as with it off.
    return Hold(cv::SIFT::create(0, 3, 0.04, 10, 1.6));
  } CVBIND_CATCH(nullptr)
}

// With crossCheck a pair is kept only when each row is the other's nearest, so BFMatcher_Match may
// then return fewer matches than there are query rows.
cv::Ptr<cv::BFMatcher>* BFMatcher_CreateWithParams(int normType, bool crossCheck) {
  try {
    return Hold(cv::BFMatcher::create(normType, crossCheck));
  } CVBIND_CATCH(nullptr)
}

// L2 suits float descriptors such as those of SIFT. Binary ones such as those of ORB call for a
// Hamming norm through BFMatcher_CreateWithParams.
cv::Ptr<cv::BFMatcher>* BFMatcher_Create() { return BFMatcher_CreateWithParams(cv::NORM_L2, false); }

DMatches BFMatcher_Match(cv::Ptr<cv::BFMatcher>* b, cv::Mat* query, cv::Mat* train) {
  try {
    std::vector<cv::DMatch> matches;
    (*b)->match(*query, *train, matches);
    return ToDMatches(matches);
  } CVBIND_CATCH(DMatches{})
}

MultiDMatches BFMatcher_KnnMatch(cv::Ptr<cv::BFMatcher>* b, cv::Mat* query, cv::Mat* train, int k) {
  // The empty matrix means no mask, and false keeps a row for each query, so outer position i is
  // query row i.
  return KnnMatch(**b, *query, *train, k, cv::Mat(), false, "BFMatcher_KnnMatch");
}

void BFMatcher_Close(cv::Ptr<cv::BFMatcher>* b) { delete b; }

cv::Ptr<cv::FlannBasedMatcher>* FlannBasedMatcher_Create() {
  try {
    return Hold(cv::FlannBasedMatcher::create());
  } CVBIND_CATCH(nullptr)
}

// The default index is built from k-d trees, which need float descriptors. The search is
// approximate, so on large sets a true nearest row can be missed.
MultiDMatches FlannBasedMatcher_KnnMatch(cv::Ptr<cv::FlannBasedMatcher>* f, cv::Mat* query, cv::Mat* train, int k) {
  return KnnMatch(**f, *query, *train, k, cv::Mat(), false, "FlannBasedMatcher_KnnMatch");
}

void FlannBasedMatcher_Close(cv::Ptr<cv::FlannBasedMatcher>* f) { delete f; }

void DrawKeyPoints(cv::Mat* src, KeyPoints kp, cv::Mat* dst, Scalar color, int flags) {
  try {
    // flags holds cv::DrawMatchesFlags bits. By default dst is made afresh from src; with
    // DRAW_OVER_OUTIMG the drawing goes onto what dst already holds.
    cv::drawKeypoints(*src, FromKeyPoints(kp), *dst, ToCv(color), static_cast<cv::DrawMatchesFlags>(flags));
  } CVBIND_CATCH()
}

void DrawMatches(cv::Mat* img1, KeyPoints kp1, cv::Mat* img2, KeyPoints kp2, DMatches matches1to2, cv::Mat* outImg,
                 Scalar matchesColor, Scalar pointColor, ByteArray matchesMask, int flags) {
  try {
    std::vector<cv::DMatch> matches;
    for (int32_t i = 0; i < matches1to2.length; ++i) {
      const auto& m = matches1to2.dmatches[i];
      // queryIdx points into kp1 and trainIdx into kp2, so the key point arrays must be the ones
      // the matches were made from, in the same order.
      matches.emplace_back(m.queryIdx, m.trainIdx, m.imgIdx, m.distance);
    }
    // The mask is copied as one char per match, where zero hides the match. If it is not empty,
    // its length must equal the number of matches, or the library raises an error that is caught
    // below.
    cv::drawMatches(*img1, FromKeyPoints(kp1), *img2, FromKeyPoints(kp2), matches, *outImg, ToCv(matchesColor),
                    ToCv(pointColor), Copy(matchesMask.data, matchesMask.length),
                    static_cast<cv::DrawMatchesFlags>(flags));
  } CVBIND_CATCH()
}

}  // namespace wrap
}  // namespace cvbind

cvbind::MultiDMatches BFMatcher_KnnMatchWithParams(cv::Ptr<cv::BFMatcher>* b, cv::Mat* query, cv::Mat* train, int k,
                                                   cv::Mat* mask, bool compactResult) {
  // This function is outside the namespace, but the shared body in the unnamed namespace is still
  // reachable through cvbind:: within the same source file.
  return cvbind::KnnMatch(**b, *query, *train, k, *mask, compactResult, "BFMatcher_KnnMatchWithParams");
}

cvbind::MultiDMatches FlannBasedMatcher_KnnMatchWithParams(cv::Ptr<cv::FlannBasedMatcher>* f, cv::Mat* query,
                                                           cv::Mat* train, int k, cv::Mat* mask, bool compactResult) {
  // OpenCV's FLANN matcher has no mask support: it ignores both mask and compactResult, so
  // forbidden pairs can appear in the result and each query keeps its row.
  return cvbind::KnnMatch(**f, *query, *train, k, *mask, compactResult, "FlannBasedMatcher_KnnMatchWithParams");
}

// Assigning by name makes this direction independent of the record's field order. A library
// parameter that the record lacks keeps the value its constructor gave it.
cv::SimpleBlobDetector::Params ConvertCParamsToCPPParams(cvbind::SimpleBlobDetectorParams p) {
  cv::SimpleBlobDetector::Params out;
  out.blobColor = p.blobColor;
  out.filterByArea = p.filterByArea;
  out.filterByCircularity = p.filterByCircularity;
  out.filterByColor = p.filterByColor;
  out.filterByConvexity = p.filterByConvexity;
  out.filterByInertia = p.filterByInertia;
  out.maxArea = p.maxArea;
  out.maxCircularity = p.maxCircularity;
  out.maxConvexity = p.maxConvexity;
  out.maxInertiaRatio = p.maxInertiaRatio;
  out.maxThreshold = p.maxThreshold;
  out.minArea = p.minArea;
  out.minCircularity = p.minCircularity;
  out.minConvexity = p.minConvexity;
  out.minDistBetweenBlobs = p.minDistBetweenBlobs;
  out.minInertiaRatio = p.minInertiaRatio;
  // The record has a fixed 64-bit field, while size_t follows the platform.
  out.minRepeatability = static_cast<size_t>(p.minRepeatability);
  out.minThreshold = p.minThreshold;
  out.thresholdStep = p.thresholdStep;
  return out;
}

// This direction fills the record by position. Many neighbours are floats, so two swapped entries
// would still compile; any change to the record's field order must be repeated here.
cvbind::SimpleBlobDetectorParams ConvertCPPParamsToCParams(const cv::SimpleBlobDetector::Params& p) {
  return {p.blobColor,        p.filterByArea,       p.filterByCircularity, p.filterByColor,
          p.filterByConvexity, p.filterByInertia,   p.maxArea,             p.maxCircularity,
          p.maxConvexity,     p.maxInertiaRatio,    p.maxThreshold,        p.minArea,
          p.minCircularity,   p.minConvexity,       p.minDistBetweenBlobs, p.minInertiaRatio,
          static_cast<uint64_t>(p.minRepeatability), p.minThreshold,        p.thresholdStep};
}
