#pragma once
// Motion-analysis wrapper family: background subtraction, optical flow, image
// alignment by enhanced correlation, tracking and the Kalman filter.
// Subtractor and tracker handles are heap holders of the library's shared
// pointer (_Close ignores null and gives up the holder's share); a Kalman
// filter handle is a heap filter (KalmanFilter_Close releases its matrices).

#include <opencv2/video.hpp>

#include "cvbind/records.h"

namespace cvbind::wrap {

// History 500, variance threshold 16, shadows detected.
CVBIND_API cv::Ptr<cv::BackgroundSubtractorMOG2>* BackgroundSubtractorMOG2_Create();
CVBIND_API cv::Ptr<cv::BackgroundSubtractorMOG2>* BackgroundSubtractorMOG2_CreateWithParams(int history,
                                                                                            double varThreshold,
                                                                                            bool detectShadows);
// Learning rate chosen by the library.
CVBIND_API void BackgroundSubtractorMOG2_Apply(cv::Ptr<cv::BackgroundSubtractorMOG2>* b, cv::Mat* src,
                                               cv::Mat* dst);
CVBIND_API void BackgroundSubtractorMOG2_Close(cv::Ptr<cv::BackgroundSubtractorMOG2>* b);
// History 500, squared distance threshold 400, shadows detected.
CVBIND_API cv::Ptr<cv::BackgroundSubtractorKNN>* BackgroundSubtractorKNN_Create();
CVBIND_API cv::Ptr<cv::BackgroundSubtractorKNN>* BackgroundSubtractorKNN_CreateWithParams(int history,
                                                                                          double dist2Threshold,
                                                                                          bool detectShadows);
CVBIND_API void BackgroundSubtractorKNN_Apply(cv::Ptr<cv::BackgroundSubtractorKNN>* b, cv::Mat* src, cv::Mat* dst);
CVBIND_API void BackgroundSubtractorKNN_Close(cv::Ptr<cv::BackgroundSubtractorKNN>* b);

// flow is read and written.
CVBIND_API void CalcOpticalFlowFarneback(cv::Mat* prevImg, cv::Mat* nextImg, cv::Mat* flow, double pyrScale,
                                         int levels, int winsize, int iterations, int polyN, double polySigma,
                                         int flags);
// Window 21 × 21, 3 levels, 30 iterations or a change below 0.01, flags 0,
// minimum eigenvalue 1e-4. nextPts is read and written.
CVBIND_API void CalcOpticalFlowPyrLK(cv::Mat* prevImg, cv::Mat* nextImg, cv::Mat* prevPts, cv::Mat* nextPts,
                                     cv::Mat* status, cv::Mat* err);
CVBIND_API void CalcOpticalFlowPyrLKWithParams(cv::Mat* prevImg, cv::Mat* nextImg, cv::Mat* prevPts,
                                               cv::Mat* nextPts, cv::Mat* status, cv::Mat* err, Size winSize,
                                               int maxLevel, cv::TermCriteria* criteria, int flags,
                                               double minEigThreshold);
// The final correlation coefficient; warpMatrix is read and written.
CVBIND_API double FindTransformECC(cv::Mat* templateImage, cv::Mat* inputImage, cv::Mat* warpMatrix,
                                   int motionType, cv::TermCriteria* criteria, cv::Mat* inputMask,
                                   int gaussFiltSize);

// A tracker handle serves Tracker_Init and Tracker_Update whatever its kind.
CVBIND_API cv::Ptr<cv::Tracker>* TrackerMIL_Create();
CVBIND_API void TrackerMIL_Close(cv::Ptr<cv::Tracker>* tr);
// True whenever the tracker's init returns.
CVBIND_API bool Tracker_Init(cv::Ptr<cv::Tracker>* tr, cv::Mat* image, Rect boundingBox);
// boundingBox always receives the tracker's rectangle (zeros when not found).
CVBIND_API bool Tracker_Update(cv::Ptr<cv::Tracker>* tr, cv::Mat* image, Rect* boundingBox);

// 0 control parameters, 32-bit float elements.
CVBIND_API cv::KalmanFilter* KalmanFilter_New(int dynamParams, int measureParams);
CVBIND_API cv::KalmanFilter* KalmanFilter_NewWithParams(int dynamParams, int measureParams, int controlParams,
                                                        int type);
CVBIND_API void KalmanFilter_Init(cv::KalmanFilter* kf, int dynamParams, int measureParams);
CVBIND_API void KalmanFilter_InitWithParams(cv::KalmanFilter* kf, int dynamParams, int measureParams,
                                            int controlParams, int type);
// New handles sharing the predicted or corrected state: they show the newest
// state and keep the elements alive after KalmanFilter_Close.
CVBIND_API cv::Mat* KalmanFilter_Predict(cv::KalmanFilter* kf);
CVBIND_API cv::Mat* KalmanFilter_PredictWithParams(cv::KalmanFilter* kf, cv::Mat* control);
CVBIND_API cv::Mat* KalmanFilter_Correct(cv::KalmanFilter* kf, cv::Mat* measurement);
CVBIND_API void KalmanFilter_Close(cv::KalmanFilter* kf);

// The filter's matrices: a getter each (a new handle sharing the elements) and
// a setter for all but the scratch matrices (the filter shares the caller's
// elements; the caller may close its handle).
#define CVBIND_KALMAN_MATRICES(X, Scratch) \
  X(StatePre, statePre)                    \
  X(StatePost, statePost)                  \
  X(TransitionMatrix, transitionMatrix)    \
  X(ControlMatrix, controlMatrix)          \
  X(MeasurementMatrix, measurementMatrix)  \
  X(ProcessNoiseCov, processNoiseCov)      \
  X(MeasurementNoiseCov, measurementNoiseCov) \
  X(ErrorCovPre, errorCovPre)              \
  X(Gain, gain)                            \
  X(ErrorCovPost, errorCovPost)            \
  Scratch(Temp1, temp1)                    \
  Scratch(Temp2, temp2)                    \
  Scratch(Temp3, temp3)                    \
  Scratch(Temp4, temp4)                    \
  Scratch(Temp5, temp5)

#define CVBIND_DECLARE_KALMAN_GETTER(Name, field) CVBIND_API cv::Mat* KalmanFilter_Get##Name(cv::KalmanFilter* kf);
#define CVBIND_DECLARE_KALMAN_MATRIX(Name, field) \
  CVBIND_DECLARE_KALMAN_GETTER(Name, field)       \
  CVBIND_API void KalmanFilter_Set##Name(cv::KalmanFilter* kf, cv::Mat* m);
CVBIND_KALMAN_MATRICES(CVBIND_DECLARE_KALMAN_MATRIX, CVBIND_DECLARE_KALMAN_GETTER)
#undef CVBIND_DECLARE_KALMAN_GETTER
#undef CVBIND_DECLARE_KALMAN_MATRIX

}  // namespace cvbind::wrap
