#pragma once
// Object-detection wrapper family: cascade classifiers, HOG people detection,
// QR codes and rectangle grouping. Every Rects result is a new array in the
// library's order (Rects_Close).

#include <opencv2/objdetect.hpp>

#include "cvbind/records.h"

namespace cvbind::wrap {

// An empty classifier; Close ignores null.
CVBIND_API cv::CascadeClassifier* CascadeClassifier_New();
CVBIND_API void CascadeClassifier_Close(cv::CascadeClassifier* cs);
// 1 when the file loaded, 0 when not.
CVBIND_API int CascadeClassifier_Load(cv::CascadeClassifier* cs, const char* name);
// Scale 1.1, 3 neighbours, flags 0, no size limits.
CVBIND_API Rects CascadeClassifier_DetectMultiScale(cv::CascadeClassifier* cs, cv::Mat* img);
CVBIND_API Rects CascadeClassifier_DetectMultiScaleWithParams(cv::CascadeClassifier* cs, cv::Mat* img,
                                                              double scale, int minNeighbors, int flags,
                                                              Size minSize, Size maxSize);

// The default descriptor: 64 × 128 window, 16 × 16 blocks, 8 × 8 stride and cells, 9 bins.
CVBIND_API cv::HOGDescriptor* HOGDescriptor_New();
CVBIND_API void HOGDescriptor_Close(cv::HOGDescriptor* hog);
CVBIND_API bool HOGDescriptor_Load(cv::HOGDescriptor* hog, const char* name);
// Hit threshold 0, library's stride and padding, scale 1.05, grouping 2, no mean shift.
CVBIND_API Rects HOGDescriptor_DetectMultiScale(cv::HOGDescriptor* hog, cv::Mat* img);
CVBIND_API Rects HOGDescriptor_DetectMultiScaleWithParams(cv::HOGDescriptor* hog, cv::Mat* img,
                                                          double hitThresh, Size winStride, Size padding,
                                                          double scale, double finalThreshold,
                                                          bool useMeanshiftGrouping);
// A new one-column 32-bit float matrix owning a copy of the coefficients.
CVBIND_API cv::Mat* HOG_GetDefaultPeopleDetector();
CVBIND_API void HOGDescriptor_SetSVMDetector(cv::HOGDescriptor* hog, cv::Mat* det);

CVBIND_API cv::QRCodeDetector* QRCodeDetector_New();
CVBIND_API void QRCodeDetector_Close(cv::QRCodeDetector* qr);
CVBIND_API bool QRCodeDetector_Detect(cv::QRCodeDetector* qr, cv::Mat* input, cv::Mat* points);
// The decoded text ("" when none): valid until the process ends and never
// freed by the caller; equal texts share one copy.
CVBIND_API const char* QRCodeDetector_DetectAndDecode(cv::QRCodeDetector* qr, cv::Mat* input, cv::Mat* points,
                                                      cv::Mat* straight_qrcode);
// The same call and result as QRCodeDetector_DetectAndDecode.
CVBIND_API const char* QRCodeDetector_Decode(cv::QRCodeDetector* qr, cv::Mat* input, cv::Mat* points,
                                             cv::Mat* straight_qrcode);
CVBIND_API bool QRCodeDetector_DetectMulti(cv::QRCodeDetector* qr, cv::Mat* input, cv::Mat* points);
// On success decoded (CStrings_Close) and qrCodes (each Mat_Close, then
// Mats_Close) receive new arrays; on failure neither is written.
CVBIND_API bool QRCodeDetector_DetectAndDecodeMulti(cv::QRCodeDetector* qr, cv::Mat* input, CStrings* decoded,
                                                    cv::Mat* points, Mats* qrCodes);

// Grouped on a copy of the caller's rectangles.
CVBIND_API Rects GroupRectangles(Rects rects, int groupThreshold, double eps);

}  // namespace cvbind::wrap
