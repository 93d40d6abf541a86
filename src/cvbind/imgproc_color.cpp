// Image-processing wrapper family: colour conversion, colour maps and
// contrast equalisation.

#include "cvbind/convert.h"
#include "cvbind/imgproc.h"

namespace cvbind::wrap {

void CvtColor(cv::Mat* src, cv::Mat* dst, int code) {
  try {
    cv::cvtColor(*src, *dst, code);
  } CVBIND_CATCH()
}

void ApplyColorMap(cv::Mat* src, cv::Mat* dst, int colormap) {
  try {
    cv::applyColorMap(*src, *dst, colormap);
  } CVBIND_CATCH()
}

void ApplyCustomColorMap(cv::Mat* src, cv::Mat* dst, cv::Mat* colormap) {
  try {
    cv::applyColorMap(*src, *dst, *colormap);
  } CVBIND_CATCH()
}

cv::Ptr<cv::CLAHE>* CLAHE_CreateWithParams(double clipLimit, Size tileGridSize) {
  try {
    return new cv::Ptr<cv::CLAHE>(cv::createCLAHE(clipLimit, ToCv(tileGridSize)));
  } CVBIND_CATCH(nullptr)
}

// The library's defaults: clip limit 40 on an 8 × 8 tile grid.
cv::Ptr<cv::CLAHE>* CLAHE_Create() { return CLAHE_CreateWithParams(40, Size{8, 8}); }

void CLAHE_Apply(cv::Ptr<cv::CLAHE>* c, cv::Mat* src, cv::Mat* dst) {
  try {
    (*c)->apply(*src, *dst);
  } CVBIND_CATCH()
}

void CLAHE_Close(cv::Ptr<cv::CLAHE>* c) { delete c; }

}  // namespace cvbind::wrap
