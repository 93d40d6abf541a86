#pragma once
// Computational-photography wrapper family: seamless cloning and relatives,
// exposure fusion and alignment, denoising, edge-preserving and stylising
// filters, inpainting. MergeMertens and AlignMTB handles are heap holders of
// the library's shared pointer (_Close ignores null, gives up the share).

#include <opencv2/photo.hpp>

#include "cvbind/records.h"

namespace cvbind::wrap {

CVBIND_API void SeamlessClone(cv::Mat* src, cv::Mat* dst, cv::Mat* mask, Point p, cv::Mat* blend, int flags);
CVBIND_API void ColorChange(cv::Mat* src, cv::Mat* mask, cv::Mat* dst, float red_mul, float green_mul,
                            float blue_mul);
CVBIND_API void IlluminationChange(cv::Mat* src, cv::Mat* mask, cv::Mat* dst, float alpha, float beta);
CVBIND_API void TextureFlattening(cv::Mat* src, cv::Mat* mask, cv::Mat* dst, float low_threshold,
                                  float high_threshold, int kernel_size);

// Contrast 1, saturation 1, exposure 0.
CVBIND_API cv::Ptr<cv::MergeMertens>* MergeMertens_Create();
CVBIND_API cv::Ptr<cv::MergeMertens>* MergeMertens_CreateWithParams(float contrast_weight, float saturation_weight,
                                                                    float exposure_weight);
CVBIND_API void MergeMertens_Process(cv::Ptr<cv::MergeMertens>* b, Mats src, cv::Mat* dst);
CVBIND_API void MergeMertens_Close(cv::Ptr<cv::MergeMertens>* b);
// 6 bits, exclusion range 4, no cut (the aligned images keep their size).
CVBIND_API cv::Ptr<cv::AlignMTB>* AlignMTB_Create();
CVBIND_API cv::Ptr<cv::AlignMTB>* AlignMTB_CreateWithParams(int max_bits, int exclude_range, bool cut);
// dst receives a new array of new matrices, one per image (Mat_Close each, then Mats_Close).
CVBIND_API void AlignMTB_Process(cv::Ptr<cv::AlignMTB>* b, Mats src, Mats* dst);
CVBIND_API void AlignMTB_Close(cv::Ptr<cv::AlignMTB>* b);

// h 3 (colour h 3), template window 7, search window 21.
CVBIND_API void FastNlMeansDenoising(cv::Mat* src, cv::Mat* dst);
CVBIND_API void FastNlMeansDenoisingWithParams(cv::Mat* src, cv::Mat* dst, float h, int templateWindowSize,
                                               int searchWindowSize);
CVBIND_API void FastNlMeansDenoisingColored(cv::Mat* src, cv::Mat* dst);
CVBIND_API void FastNlMeansDenoisingColoredWithParams(cv::Mat* src, cv::Mat* dst, float h, float hColor,
                                                      int templateWindowSize, int searchWindowSize);
CVBIND_API void FastNlMeansDenoisingColoredMulti(Mats src, cv::Mat* dst, int imgToDenoiseIndex,
                                                 int temporalWindowSize);
CVBIND_API void FastNlMeansDenoisingColoredMultiWithParams(Mats src, cv::Mat* dst, int imgToDenoiseIndex,
                                                           int temporalWindowSize, float h, float hColor,
                                                           int templateWindowSize, int searchWindowSize);

CVBIND_API void EdgePreservingFilter(cv::Mat* src, cv::Mat* dst, int filter, float sigma_s, float sigma_r);
CVBIND_API void DetailEnhance(cv::Mat* src, cv::Mat* dst, float sigma_s, float sigma_r);
CVBIND_API void PencilSketch(cv::Mat* src, cv::Mat* dst1, cv::Mat* dst2, float sigma_s, float sigma_r,
                             float shade_factor);
CVBIND_API void Stylization(cv::Mat* src, cv::Mat* dst, float sigma_s, float sigma_r);
CVBIND_API void PhotoInpaint(cv::Mat* src, cv::Mat* mask, cv::Mat* dst, float inpaint_radius, int algorithm_type);

}  // namespace cvbind::wrap
