// Image-processing wrapper family: colour conversion.

#include <opencv2/imgproc.hpp>

#include "cvbind/convert.h"
#include "cvbind/imgproc.h"

namespace cvbind::wrap {

void CvtColor(cv::Mat* src, cv::Mat* dst, int code) {
  try {
    cv::cvtColor(*src, *dst, code);
  } CVBIND_CATCH()
}

}  // namespace cvbind::wrap
