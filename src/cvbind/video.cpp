// Motion-analysis wrapper family.

#include "cvbind/video.h"

#include "cvbind/convert.h"

namespace cvbind::wrap {
namespace {

// Lucas-Kanade values of the member without parameters.
const cv::Size kLKWindow(21, 21);
// This is the highest pyramid level counted from 0, so 3 means the full-size image plus up to
// three halved ones.
constexpr int kLKLevels = 3;
// With both flags set the search for a point ends at whichever comes first, the 30th iteration or
// a step below 0.01.
const cv::TermCriteria kLKCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01);
// Points whose neighbourhood has too little texture to reach this value are dropped, with status
// 0.
constexpr double kLKMinEigThreshold = 1e-4;

}  // namespace

// The four members of a background subtractor kind: made with the
// parameters or the defaults, applied with the library's learning rate, closed.
#define CVBIND_SUBTRACTOR(Kind, create, defaultHistory, defaultThreshold)                                \
  cv::Ptr<cv::Kind>* Kind##_CreateWithParams(int history, double threshold, bool detectShadows) {       \
    try {                                                                                               \
      return new cv::Ptr<cv::Kind>(create(history, threshold, detectShadows));                         \
    } CVBIND_CATCH(nullptr)                                                                             \
  }                                                                                                     \
  cv::Ptr<cv::Kind>* Kind##_Create() { return Kind##_CreateWithParams(defaultHistory, defaultThreshold, true); } \
  void Kind##_Apply(cv::Ptr<cv::Kind>* b, cv::Mat* src, cv::Mat* dst) {                                 \
    try {                                                                                               \
      (*b)->apply(*src, *dst, -1);                                                                      \
    } CVBIND_CATCH()                                                                                    \
  }                                                                                                     \
  void Kind##_Close(cv::Ptr<cv::Kind>* b) { delete b; }

// This line yields, for example, BackgroundSubtractorMOG2_Create, which forwards (500, 16, true)
// to the _CreateWithParams function beside it. A creation failure is therefore reported under the
// _CreateWithParams name, and Create passes its null on.
CVBIND_SUBTRACTOR(BackgroundSubtractorMOG2, cv::createBackgroundSubtractorMOG2, 500, 16)
CVBIND_SUBTRACTOR(BackgroundSubtractorKNN, cv::createBackgroundSubtractorKNN, 500, 400)
#undef CVBIND_SUBTRACTOR

void CalcOpticalFlowFarneback(cv::Mat* prevImg, cv::Mat* nextImg, cv::Mat* flow, double pyrScale, int levels,
                              int winsize, int iterations, int polyN, double polySigma, int flags) {
  try {
    // flow serves as the starting estimate only if flags contains OPTFLOW_USE_INITIAL_FLOW;
    // otherwise it is output alone.
    cv::calcOpticalFlowFarneback(*prevImg, *nextImg, *flow, pyrScale, levels, winsize, iterations, polyN, polySigma,
                                 flags);
  } CVBIND_CATCH()
}

void CalcOpticalFlowPyrLKWithParams(cv::Mat* prevImg, cv::Mat* nextImg, cv::Mat* prevPts, cv::Mat* nextPts,
                                    cv::Mat* status, cv::Mat* err, Size winSize, int maxLevel,
                                    cv::TermCriteria* criteria, int flags, double minEigThreshold) {
  try {
    // criteria is dereferenced here, so it must point to a live object. nextPts is taken as the
    // initial guess only with OPTFLOW_USE_INITIAL_FLOW in flags.
    cv::calcOpticalFlowPyrLK(*prevImg, *nextImg, *prevPts, *nextPts, *status, *err, ToCv(winSize), maxLevel,
                             *criteria, flags, minEigThreshold);
  } CVBIND_CATCH()
}

void CalcOpticalFlowPyrLK(cv::Mat* prevImg, cv::Mat* nextImg, cv::Mat* prevPts, cv::Mat* nextPts, cv::Mat* status,
                          cv::Mat* err) {
  // The callee takes a pointer to non-const, so it gets a local copy and the shared constant stays
  // unchanged.
  cv::TermCriteria criteria = kLKCriteria;
  // There is no try block here because the callee has its own; an exception is reported under the
  // callee's name.
  CalcOpticalFlowPyrLKWithParams(prevImg, nextImg, prevPts, nextPts, status, err, FromCv(kLKWindow), kLKLevels,
                                 &criteria, 0, kLKMinEigThreshold);
}

double FindTransformECC(cv::Mat* templateImage, cv::Mat* inputImage, cv::Mat* warpMatrix, int motionType,
                        cv::TermCriteria* criteria, cv::Mat* inputMask, int gaussFiltSize) {
  try {
    // warpMatrix supplies the starting transform and must fit motionType: 3 × 3 for a homography,
    // 2 × 3 for the other motions. An empty inputMask lets all pixels count. The library throws
    // when the alignment does not converge, which reaches the caller as 0.
    return cv::findTransformECC(*templateImage, *inputImage, *warpMatrix, motionType, *criteria, *inputMask,
                                gaussFiltSize);
  } CVBIND_CATCH(0)
}

cv::Ptr<cv::Tracker>* TrackerMIL_Create() {
  try {
    // The holder is typed on the base class, not on TrackerMIL, because Tracker_Init and
    // Tracker_Update call through cv::Tracker.
    return new cv::Ptr<cv::Tracker>(cv::TrackerMIL::create());
  } CVBIND_CATCH(nullptr)
}

void TrackerMIL_Close(cv::Ptr<cv::Tracker>* tr) { delete tr; }

bool Tracker_Init(cv::Ptr<cv::Tracker>* tr, cv::Mat* image, Rect boundingBox) {
  try {
    (*tr)->init(*image, ToCv(boundingBox));
    return true;
  } CVBIND_CATCH(false)
}

bool Tracker_Update(cv::Ptr<cv::Tracker>* tr, cv::Mat* image, Rect* boundingBox) {
  try {
    // The result goes to a local first, so when update throws, the caller's rectangle keeps its
    // old content. False alone does not tell a lost target from an exception.
    cv::Rect box;
    const bool found = (*tr)->update(*image, box);
    *boundingBox = FromCv(box);
    return found;
  } CVBIND_CATCH(false)
}

cv::KalmanFilter* KalmanFilter_NewWithParams(int dynamParams, int measureParams, int controlParams, int type) {
  try {
    // With controlParams 0 the control matrix stays empty. type must be CV_32F or CV_64F and
    // applies to the filter's matrices.
    return new cv::KalmanFilter(dynamParams, measureParams, controlParams, type);
  } CVBIND_CATCH(nullptr)
}

cv::KalmanFilter* KalmanFilter_New(int dynamParams, int measureParams) {
  return KalmanFilter_NewWithParams(dynamParams, measureParams, 0, CV_32F);
}

void KalmanFilter_InitWithParams(cv::KalmanFilter* kf, int dynamParams, int measureParams, int controlParams,
                                 int type) {
  try {
    // This sets the filter up anew for the given sizes, so matrices set earlier have to be set
    // again afterwards.
    kf->init(dynamParams, measureParams, controlParams, type);
  } CVBIND_CATCH()
}

void KalmanFilter_Init(cv::KalmanFilter* kf, int dynamParams, int measureParams) {
  KalmanFilter_InitWithParams(kf, dynamParams, measureParams, 0, CV_32F);
}

cv::Mat* KalmanFilter_PredictWithParams(cv::KalmanFilter* kf, cv::Mat* control) {
  try {
    // An empty control matrix leaves the control term out of the prediction.
    return NewHandle(kf->predict(*control));
  } CVBIND_CATCH(nullptr)
}

cv::Mat* KalmanFilter_Predict(cv::KalmanFilter* kf) {
  cv::Mat noControl;
  return KalmanFilter_PredictWithParams(kf, &noControl);
}

cv::Mat* KalmanFilter_Correct(cv::KalmanFilter* kf, cv::Mat* measurement) {
  try {
    // The correction starts from the state and covariance of the latest prediction, so a predict
    // call belongs before it.
    return NewHandle(kf->correct(*measurement));
  } CVBIND_CATCH(nullptr)
}

void KalmanFilter_Close(cv::KalmanFilter* kf) { delete kf; }

#define CVBIND_KALMAN_GETTER(Name, field)                  \
  cv::Mat* KalmanFilter_Get##Name(cv::KalmanFilter* kf) {  \
    try {                                                  \
      return NewHandle(kf->field);                         \
    } CVBIND_CATCH(nullptr)                                \
  }
// The setter's assignment copies the matrix header and not the elements, so later in-place writes
// to the caller's matrix reach the filter. Size and type are taken as given and must suit the
// filter's dimensions.
#define CVBIND_KALMAN_MATRIX(Name, field)                           \
  CVBIND_KALMAN_GETTER(Name, field)                                 \
  void KalmanFilter_Set##Name(cv::KalmanFilter* kf, cv::Mat* m) {   \
    kf->field = *m;                                                 \
  }
// The header declares its functions from the same list, so an entry added there gets both
// declaration and definition. The first macro makes a getter and a setter, the second a getter
// alone.
CVBIND_KALMAN_MATRICES(CVBIND_KALMAN_MATRIX, CVBIND_KALMAN_GETTER)
#undef CVBIND_KALMAN_GETTER
#undef CVBIND_KALMAN_MATRIX

}  // namespace cvbind::wrap
