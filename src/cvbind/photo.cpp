// Computational-photography wrapper family.

#include "cvbind/photo.h"

#include "cvbind/convert.h"

namespace cvbind::wrap {
namespace {

// Denoising values of the members without parameters.
constexpr float kDenoiseH = 3;
// Window sides in pixels, odd so that each window has a centre pixel.
constexpr int kTemplateWindow = 7;
constexpr int kSearchWindow = 21;

}  // namespace

// The pointers are dereferenced unchecked, so each must point to a matrix. The conversion of p
// also sits inside the try, so whatever it or the library throws reaches the catch macro.
void SeamlessClone(cv::Mat* src, cv::Mat* dst, cv::Mat* mask, Point p, cv::Mat* blend, int flags) {
  try {
    cv::seamlessClone(*src, *dst, *mask, ToCv(p), *blend, flags);
  } CVBIND_CATCH()
}

// The mask comes before the destination here, unlike in SeamlessClone; both are cv::Mat pointers,
// so the compiler will not notice a swap.
void ColorChange(cv::Mat* src, cv::Mat* mask, cv::Mat* dst, float red_mul, float green_mul, float blue_mul) {
  try {
    cv::colorChange(*src, *mask, *dst, red_mul, green_mul, blue_mul);
  } CVBIND_CATCH()
}

void IlluminationChange(cv::Mat* src, cv::Mat* mask, cv::Mat* dst, float alpha, float beta) {
  try {
    cv::illuminationChange(*src, *mask, *dst, alpha, beta);
  } CVBIND_CATCH()
}

// The thresholds and kernel_size steer the edge detection that decides which details survive.
void TextureFlattening(cv::Mat* src, cv::Mat* mask, cv::Mat* dst, float low_threshold, float high_threshold,
                       int kernel_size) {
  try {
    cv::textureFlattening(*src, *mask, *dst, low_threshold, high_threshold, kernel_size);
  } CVBIND_CATCH()
}

// Two layers of ownership: the returned heap object holds a shared pointer, which holds the
// algorithm. The caller must pass the outer one to MergeMertens_Close.
cv::Ptr<cv::MergeMertens>* MergeMertens_CreateWithParams(float contrast_weight, float saturation_weight,
                                                         float exposure_weight) {
  try {
    return new cv::Ptr<cv::MergeMertens>(cv::createMergeMertens(contrast_weight, saturation_weight, exposure_weight));
  } CVBIND_CATCH(nullptr)
}

// The weights act as exponents, so exposure 0 turns that factor into 1 and leaves contrast and
// saturation to decide.
cv::Ptr<cv::MergeMertens>* MergeMertens_Create() { return MergeMertens_CreateWithParams(1, 1, 0); }

void MergeMertens_Process(cv::Ptr<cv::MergeMertens>* b, Mats src, cv::Mat* dst) {
  try {
    (*b)->process(ToMatVector(src), *dst);
  } CVBIND_CATCH()
}

// Deleting the holder drops its share; the algorithm itself goes with the last share.
void MergeMertens_Close(cv::Ptr<cv::MergeMertens>* b) { delete b; }

cv::Ptr<cv::AlignMTB>* AlignMTB_CreateWithParams(int max_bits, int exclude_range, bool cut) {
  try {
    return new cv::Ptr<cv::AlignMTB>(cv::createAlignMTB(max_bits, exclude_range, cut));
  } CVBIND_CATCH(nullptr)
}

// Six bits allow shifts of up to 2^6 - 1 = 63 pixels along each axis.
cv::Ptr<cv::AlignMTB>* AlignMTB_Create() { return AlignMTB_CreateWithParams(6, 4, false); }

void AlignMTB_Process(cv::Ptr<cv::AlignMTB>* b, Mats src, Mats* dst) {
  try {
    // Results are collected locally and dst is assigned last, so an exception from process leaves
    // the caller's record as it was.
    std::vector<cv::Mat> aligned;
    (*b)->process(ToMatVector(src), aligned);
    *dst = ToMats(aligned);
  } CVBIND_CATCH()
}

void AlignMTB_Close(cv::Ptr<cv::AlignMTB>* b) { delete b; }

void FastNlMeansDenoisingWithParams(cv::Mat* src, cv::Mat* dst, float h, int templateWindowSize,
                                    int searchWindowSize) {
  try {
    cv::fastNlMeansDenoising(*src, *dst, h, templateWindowSize, searchWindowSize);
  } CVBIND_CATCH()
}

// Needs no try of its own, as the forwarded call catches.
void FastNlMeansDenoising(cv::Mat* src, cv::Mat* dst) {
  FastNlMeansDenoisingWithParams(src, dst, kDenoiseH, kTemplateWindow, kSearchWindow);
}

void FastNlMeansDenoisingColoredWithParams(cv::Mat* src, cv::Mat* dst, float h, float hColor, int templateWindowSize,
                                           int searchWindowSize) {
  try {
    cv::fastNlMeansDenoisingColored(*src, *dst, h, hColor, templateWindowSize, searchWindowSize);
  } CVBIND_CATCH()
}

void FastNlMeansDenoisingColored(cv::Mat* src, cv::Mat* dst) {
  // The same strength serves for brightness and colour.
  FastNlMeansDenoisingColoredWithParams(src, dst, kDenoiseH, kDenoiseH, kTemplateWindow, kSearchWindow);
}

// imgToDenoiseIndex counts from 0, and the odd temporal window is centred on it and must lie
// within src: index 2 with window 5 uses images 0 to 4.
void FastNlMeansDenoisingColoredMultiWithParams(Mats src, cv::Mat* dst, int imgToDenoiseIndex, int temporalWindowSize,
                                                float h, float hColor, int templateWindowSize, int searchWindowSize) {
  try {
    cv::fastNlMeansDenoisingColoredMulti(ToMatVector(src), *dst, imgToDenoiseIndex, temporalWindowSize, h, hColor,
                                         templateWindowSize, searchWindowSize);
  } CVBIND_CATCH()
}

void FastNlMeansDenoisingColoredMulti(Mats src, cv::Mat* dst, int imgToDenoiseIndex, int temporalWindowSize) {
  FastNlMeansDenoisingColoredMultiWithParams(src, dst, imgToDenoiseIndex, temporalWindowSize, kDenoiseH, kDenoiseH,
                                             kTemplateWindow, kSearchWindow);
}

void EdgePreservingFilter(cv::Mat* src, cv::Mat* dst, int filter, float sigma_s, float sigma_r) {
  try {
    cv::edgePreservingFilter(*src, *dst, filter, sigma_s, sigma_r);
  } CVBIND_CATCH()
}

void DetailEnhance(cv::Mat* src, cv::Mat* dst, float sigma_s, float sigma_r) {
  try {
    cv::detailEnhance(*src, *dst, sigma_s, sigma_r);
  } CVBIND_CATCH()
}

// One call fills two outputs: dst1 gets the single-channel sketch, dst2 the coloured one.
void PencilSketch(cv::Mat* src, cv::Mat* dst1, cv::Mat* dst2, float sigma_s, float sigma_r, float shade_factor) {
  try {
    cv::pencilSketch(*src, *dst1, *dst2, sigma_s, sigma_r, shade_factor);
  } CVBIND_CATCH()
}

void Stylization(cv::Mat* src, cv::Mat* dst, float sigma_s, float sigma_r) {
  try {
    cv::stylization(*src, *dst, sigma_s, sigma_r);
  } CVBIND_CATCH()
}

// Non-zero mask pixels mark what is filled in. The radius is widened to the double the library
// takes, which loses nothing.
void PhotoInpaint(cv::Mat* src, cv::Mat* mask, cv::Mat* dst, float inpaint_radius, int algorithm_type) {
  try {
    cv::inpaint(*src, *mask, *dst, static_cast<double>(inpaint_radius), algorithm_type);
  } CVBIND_CATCH()
}

}  // namespace cvbind::wrap
