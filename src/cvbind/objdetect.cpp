// Object-detection wrapper family.

#include "cvbind/objdetect.h"

#include "cvbind/convert.h"
#include "cvbind/keep.h"

namespace cvbind::wrap {

// The classifier starts empty and must be loaded before it can detect. The caller owns the handle
// and releases it once with CascadeClassifier_Close.
cv::CascadeClassifier* CascadeClassifier_New() {
  try {
    return new cv::CascadeClassifier();
  } CVBIND_CATCH(nullptr)
}

void CascadeClassifier_Close(cv::CascadeClassifier* cs) { delete cs; }

int CascadeClassifier_Load(cv::CascadeClassifier* cs, const char* name) {
  try {
    return cs->load(name) ? 1 : 0;
  } CVBIND_CATCH(0)
}

// An empty result can mean that nothing was found or that the library threw, for example because
// no cascade is loaded. Callers who need to tell these apart should check the result of
// CascadeClassifier_Load first.
Rects CascadeClassifier_DetectMultiScaleWithParams(cv::CascadeClassifier* cs, cv::Mat* img, double scale,
                                                   int minNeighbors, int flags, Size minSize, Size maxSize) {
  try {
    std::vector<cv::Rect> found;
    cs->detectMultiScale(*img, found, scale, minNeighbors, flags, ToCv(minSize), ToCv(maxSize));
    return ToRects(found);
  } CVBIND_CATCH(Rects{})
}

// Each search step enlarges the window by 10 percent, and a candidate needs 3 neighbours to be
// kept. The zero sizes set no limits on the object size.
Rects CascadeClassifier_DetectMultiScale(cv::CascadeClassifier* cs, cv::Mat* img) {
  return CascadeClassifier_DetectMultiScaleWithParams(cs, img, 1.1, 3, 0, Size{0, 0}, Size{0, 0});
}

// The new descriptor has no SVM coefficients; set them with HOGDescriptor_SetSVMDetector or load
// them before detecting.
cv::HOGDescriptor* HOGDescriptor_New() {
  try {
    return new cv::HOGDescriptor();
  } CVBIND_CATCH(nullptr)
}

void HOGDescriptor_Close(cv::HOGDescriptor* hog) { delete hog; }

bool HOGDescriptor_Load(cv::HOGDescriptor* hog, const char* name) {
  try {
    return hog->load(name, "");
  } CVBIND_CATCH(false)
}

Rects HOGDescriptor_DetectMultiScaleWithParams(cv::HOGDescriptor* hog, cv::Mat* img, double hitThresh,
                                               Size winStride, Size padding, double scale, double finalThreshold,
                                               bool useMeanshiftGrouping) {
  try {
    std::vector<cv::Rect> found;
    hog->detectMultiScale(*img, found, hitThresh, ToCv(winStride), ToCv(padding), scale, finalThreshold,
                          useMeanshiftGrouping);
    return ToRects(found);
  } CVBIND_CATCH(Rects{})
}

Rects HOGDescriptor_DetectMultiScale(cv::HOGDescriptor* hog, cv::Mat* img) {
  return HOGDescriptor_DetectMultiScaleWithParams(hog, img, 0, Size{0, 0}, Size{0, 0}, 1.05, 2, false);
}

cv::Mat* HOG_GetDefaultPeopleDetector() {
  try {
    const std::vector<float> coefficients = cv::HOGDescriptor::getDefaultPeopleDetector();
    // The true makes the inner matrix copy the coefficients; otherwise it would point into the
    // local vector, which is gone on return. The outer matrix shares that counted copy, and the
    // caller must close it.
    return new cv::Mat(cv::Mat(coefficients, true));
  } CVBIND_CATCH(nullptr)
}

void HOGDescriptor_SetSVMDetector(cv::HOGDescriptor* hog, cv::Mat* det) {
  try {
    // The library throws if the number of coefficients does not suit the descriptor's layout. The
    // default people detector fits a descriptor from HOGDescriptor_New.
    hog->setSVMDetector(*det);
  } CVBIND_CATCH()
}

cv::QRCodeDetector* QRCodeDetector_New() {
  try {
    return new cv::QRCodeDetector();
  } CVBIND_CATCH(nullptr)
}

void QRCodeDetector_Close(cv::QRCodeDetector* qr) { delete qr; }

bool QRCodeDetector_Detect(cv::QRCodeDetector* qr, cv::Mat* input, cv::Mat* points) {
  try {
    return qr->detect(*input, *points);
  } CVBIND_CATCH(false)
}

const char* QRCodeDetector_DetectAndDecode(cv::QRCodeDetector* qr, cv::Mat* input, cv::Mat* points,
                                           cv::Mat* straight_qrcode) {
  try {
    // The decoded string is a temporary, so its text is interned to give a pointer that outlives
    // the call. The caller must not free it, and equal texts yield the same pointer. An empty text
    // means nothing was decoded, and a failure looks the same.
    return InternUntilExit(qr->detectAndDecode(*input, *points, *straight_qrcode));
  } CVBIND_CATCH("")
}

// Detection runs here too, so points is an output: corners already in it are replaced, not used.
const char* QRCodeDetector_Decode(cv::QRCodeDetector* qr, cv::Mat* input, cv::Mat* points, cv::Mat* straight_qrcode) {
  return QRCodeDetector_DetectAndDecode(qr, input, points, straight_qrcode);
}

bool QRCodeDetector_DetectMulti(cv::QRCodeDetector* qr, cv::Mat* input, cv::Mat* points) {
  try {
    return qr->detectMulti(*input, *points);
  } CVBIND_CATCH(false)
}

bool QRCodeDetector_DetectAndDecodeMulti(cv::QRCodeDetector* qr, cv::Mat* input, CStrings* decoded, cv::Mat* points,
                                         Mats* qrCodes) {
  try {
    std::vector<std::string> texts;
    std::vector<cv::Mat> straight;
    // On false, qrCodes and decoded are not assigned, so the caller may read or release them only
    // after true.
    if (!qr->detectAndDecodeMulti(*input, texts, *points, straight)) return false;
    *qrCodes = ToMats(straight);
    *decoded = ToCStrings(texts);
    return true;
  } CVBIND_CATCH(false)
}

Rects GroupRectangles(Rects rects, int groupThreshold, double eps) {
  try {
    // Grouping edits its list in place, so it works on a copy and the caller's rectangles stay as
    // they were. Groups of groupThreshold or fewer rectangles are dropped: with 1, two similar
    // rectangles merge into one and a lone one disappears.
    auto list = ToVector<cv::Rect>(rects.rects, rects.length);
    cv::groupRectangles(list, groupThreshold, eps);
    return ToRects(list);
  } CVBIND_CATCH(Rects{})
}

}  // namespace cvbind::wrap
