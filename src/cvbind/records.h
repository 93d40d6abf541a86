#pragma once
// Records of the wrapper layer's C boundary and the guard every wrapper runs in.
//
// The wrapper layer is a flat set of C functions over OpenCV's object
// interface. Every library object it hands out lives on the heap behind an
// opaque pointer (a cv::Mat*, or a cv::Ptr<T>* holder for the library's
// shared-pointer classes); the caller owns it and releases it with the one
// `<Kind>_Close` of its kind. Arrays cross as {pointer, length} records with
// 32-bit signed lengths; an array a wrapper hands out is a `new T[n]` that the
// matching `_Close` (or `ByteArray_Release`) frees.
//
// The functions live in namespace cvbind::wrap (C linkage, so the namespace
// does not reach their symbols); the records and the binding in cvbind.
//
// Failures: OpenCV reports a broken precondition by throwing, and an exception
// that reaches a C caller ends the host process. So every wrapper body runs in
// `try { ... } CVBIND_CATCH(neutral)`: the library's message goes to standard
// error (the layer never logs) and the wrapper returns the neutral result of
// its kind (null handle, empty record, false, 0).

#include <cstdint>

namespace cv {
class Mat;
}

// Marks a wrapper as part of the shared library's interface; the version
// script of libqoxclient.so keeps the exact list.
#if defined(__GNUC__)
#define CVBIND_VISIBLE __attribute__((visibility("default")))
#else
#define CVBIND_VISIBLE
#endif
#define CVBIND_API extern "C" CVBIND_VISIBLE

// Closes a wrapper's try block: reports the exception in flight and returns
// the arguments (nothing for a void wrapper).
#define CVBIND_CATCH(...) CVBIND_CATCH_AS(__func__, __VA_ARGS__)
// The same for a helper that runs the body of the wrapper named name.
#define CVBIND_CATCH_AS(name, ...)           \
  catch (...) {                              \
    ::cvbind::ReportFailure(name);           \
    return __VA_ARGS__;                      \
  }

namespace cvbind {

// Writes "<wrapper>: <the exception's message>" to standard error. Only valid
// inside a catch block; never throws.
void ReportFailure(const char* wrapper) noexcept;

extern "C" {

// A value per channel: channel 1 takes val1, channel 2 val2 and so on.
struct Scalar {
  double val1;
  double val2;
  double val3;
  double val4;
};

struct ByteArray {
  char* data;
  int32_t length;
};

// A list of matrix handles. Releasing the record (Mats_Close) frees only the
// array; each matrix is closed with Mat_Close.
struct Mats {
  cv::Mat** mats;
  int32_t length;
};

struct Point {
  int32_t x;
  int32_t y;
};

struct Point2f {
  float x;
  float y;
};

struct Point3f {
  float x;
  float y;
  float z;
};

struct Size {
  int32_t width;
  int32_t height;
};

struct Rect {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
};

struct Points {
  Point* points;
  int32_t length;
};

struct Points2f {
  Point2f* points;
  int32_t length;
};

struct Points3f {
  Point3f* points;
  int32_t length;
};

struct Contours {
  Points* contours;
  int32_t length;
};

struct Rects {
  Rect* rects;
  int32_t length;
};

struct IntVector {
  int32_t* val;
  int32_t length;
};

struct FloatVector {
  float* val;
  int32_t length;
};

struct CStrings {
  const char** strs;
  int32_t length;
};

struct KeyPoint {
  double x;
  double y;
  double size;
  double angle;
  double response;
  int32_t octave;
  int32_t classID;
};

struct KeyPoints {
  KeyPoint* keypoints;
  int32_t length;
};

struct DMatch {
  int32_t queryIdx;
  int32_t trainIdx;
  int32_t imgIdx;
  float distance;
};

struct DMatches {
  DMatch* dmatches;
  int32_t length;
};

struct MultiDMatches {
  DMatches* dmatches;
  int32_t length;
};

}  // extern "C"
}  // namespace cvbind
