// imgcodecs wrapper family.

#include "cvbind/imgcodecs.h"

#include <opencv2/imgcodecs.hpp>

#include "cvbind/convert.h"

namespace cvbind::wrap {
namespace {

// Reads, writes, encodes and decodes images, turning library failures into a null handle or 0.
// Input records are copied into vectors first, since the library takes vectors and the caller
// keeps its arrays. The forms without parameters delegate to the WithParams ones with an empty
// list.
std::vector<uchar> Bytes(ByteArray b) { return Copy(reinterpret_cast<const uchar*>(b.data), b.length); }

}  // namespace

cv::Mat* Image_IMRead(const char* filename, int flags) {
  try {
    // An unreadable file still yields a handle, to an empty matrix; null means that an exception
    // was caught.
    return NewHandle(cv::imread(filename, flags));
  } CVBIND_CATCH(nullptr)
}

int Image_IMWrite_WithParams(const char* filename, cv::Mat* img, IntVector params) {
  try {
    return cv::imwrite(filename, *img, Copy(params.val, params.length)) ? 1 : 0;
  } CVBIND_CATCH(0)
}

int Image_IMWrite(const char* filename, cv::Mat* img) { return Image_IMWrite_WithParams(filename, img, {nullptr, 0}); }

int Image_IMEncode_WithParams(const char* fileExt, cv::Mat* img, IntVector params, void* vector) {
  try {
    // The untyped pointer must really be a std::vector<uchar>, as the cast checks nothing.
    return cv::imencode(fileExt, *img, *static_cast<std::vector<uchar>*>(vector), Copy(params.val, params.length))
               ? 1
               : 0;
  } CVBIND_CATCH(0)
}

int Image_IMEncode(const char* fileExt, cv::Mat* img, void* vector) {
  return Image_IMEncode_WithParams(fileExt, img, {nullptr, 0}, vector);
}

cv::Mat* Image_IMDecode(ByteArray buf, int flags) {
  try {
    return NewHandle(cv::imdecode(Bytes(buf), flags));
  } CVBIND_CATCH(nullptr)
}

void Image_IMDecodeIntoMat(ByteArray buf, int flags, cv::Mat* dst) {
  try {
    cv::imdecode(Bytes(buf), flags, dst);
  } CVBIND_CATCH()
}

}  // namespace cvbind::wrap
