#pragma once
// Image-processing wrapper family.

#include "cvbind/records.h"

namespace cvbind::wrap {

// dst = src converted by the library's colour conversion code; the channel
// count of dst follows from the code.
CVBIND_API void CvtColor(cv::Mat* src, cv::Mat* dst, int code);

}  // namespace cvbind::wrap
