// The installed header as a C++ host that uses OpenCV's features module sees
// it: the blob detector's parameter conversions, resolved in libqoxclient.so.
#include <opencv2/features2d.hpp>

#include <qox_cvbind.h>

#include "install/cvbind_header.h"

namespace qox_install {

bool BlobParamsRoundTripFromCxx() {
  cv::SimpleBlobDetector::Params library;
  library.minArea = 42.0f;
  library.blobColor = 255;
  library.filterByColor = false;
  SimpleBlobDetectorParams record = ConvertCPPParamsToCParams(library);
  const bool to_record = record.minArea == 42.0f && record.blobColor == 255 && !record.filterByColor;
  record.maxArea = 99.0f;
  const cv::SimpleBlobDetector::Params back = ConvertCParamsToCPPParams(record);
  return to_record && back.maxArea == 99.0f && back.minArea == 42.0f && back.blobColor == 255 &&
         !back.filterByColor;
}

}  // namespace qox_install
