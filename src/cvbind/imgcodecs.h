#pragma once
// imgcodecs wrapper family: image files and in-memory encoding. Truth values
// come back as integers (1 true, 0 false).

#include <opencv2/imgcodecs.hpp>

#include "cvbind/records.h"

namespace cvbind::wrap {

// A new matrix; empty when the file cannot be read.
CVBIND_API cv::Mat* Image_IMRead(const char* filename, int flags);
CVBIND_API int Image_IMWrite(const char* filename, cv::Mat* img);
// params: the library's parameter pairs.
CVBIND_API int Image_IMWrite_WithParams(const char* filename, cv::Mat* img, IntVector params);
// Into the caller's byte vector (StdByteVectorInitialize first).
CVBIND_API int Image_IMEncode(const char* fileExt, cv::Mat* img, void* vector);
CVBIND_API int Image_IMEncode_WithParams(const char* fileExt, cv::Mat* img, IntVector params, void* vector);
// From a copy of the bytes.
CVBIND_API cv::Mat* Image_IMDecode(ByteArray buf, int flags);
CVBIND_API void Image_IMDecodeIntoMat(ByteArray buf, int flags, cv::Mat* dst);

}  // namespace cvbind::wrap
