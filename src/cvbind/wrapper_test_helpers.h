#pragma once
// Helpers for the wrapper-layer tests: owned matrix handles and stderr capture.
// They sit in the wrappers' namespace, where the tests run.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

#include "cvbind/core.h"

namespace cvbind::wrap {

struct MatCloser {
  void operator()(cv::Mat* m) const { wrap::Mat_Close(m); }
};
// A matrix handle closed with Mat_Close at the end of its scope.
using MatHandle = std::unique_ptr<cv::Mat, MatCloser>;

inline MatHandle Own(cv::Mat* m) { return MatHandle(m); }
inline MatHandle NewEmpty() { return Own(wrap::Mat_New()); }
// A new handle holding a copy of m.
inline MatHandle CopyOf(const cv::Mat& m) { return Own(new cv::Mat(m.clone())); }

template <class T>
std::vector<T> Elements(const cv::Mat& m) {
  cv::Mat c = m.isContinuous() ? m : m.clone();
  return std::vector<T>(c.ptr<T>(), c.ptr<T>() + c.total() * c.channels());
}

// Runs f and returns what it wrote to standard error.
template <class F>
std::string StderrOf(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// A broken precondition: the wrapper reports itself on standard error.
#define EXPECT_REPORTED(wrapper, ...)                                                  \
  do {                                                                                 \
    const std::string err = ::cvbind::wrap::StderrOf([&] { __VA_ARGS__; });          \
    EXPECT_NE(err.find(std::string(wrapper) + ": "), std::string::npos) << err;        \
  } while (0)

}  // namespace cvbind::wrap
