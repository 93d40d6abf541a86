#pragma once
// Conversions between the C boundary's records and OpenCV's types, shared by
// the wrapper families. Internal to the package.

#include <opencv2/core.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "cvbind/records.h"

namespace cvbind {

inline cv::Scalar ToCv(Scalar s) { return {s.val1, s.val2, s.val3, s.val4}; }
inline cv::Point ToCv(Point p) { return {p.x, p.y}; }
inline cv::Point2f ToCv(Point2f p) { return {p.x, p.y}; }
inline cv::Point3f ToCv(Point3f p) { return {p.x, p.y, p.z}; }
inline cv::Size ToCv(Size s) { return {s.width, s.height}; }
inline cv::Rect ToCv(Rect r) { return {r.x, r.y, r.width, r.height}; }

inline Scalar FromCv(const cv::Scalar& s) { return {s[0], s[1], s[2], s[3]}; }
inline Point FromCv(const cv::Point& p) { return {p.x, p.y}; }
inline Point2f FromCv(const cv::Point2f& p) { return {p.x, p.y}; }
inline Point3f FromCv(const cv::Point3f& p) { return {p.x, p.y, p.z}; }
inline Size FromCv(const cv::Size& s) { return {s.width, s.height}; }
inline Rect FromCv(const cv::Rect& r) { return {r.x, r.y, r.width, r.height}; }

// A new heap matrix handle sharing m's elements.
inline cv::Mat* NewHandle(const cv::Mat& m) { return new cv::Mat(m); }

// The caller's {pointer, length} array as a vector of library values.
template <class Out, class Record>
std::vector<Out> ToVector(const Record* data, int32_t length) {
  std::vector<Out> out;
  if (length <= 0) return out;
  out.reserve(static_cast<size_t>(length));
  for (int32_t i = 0; i < length; ++i) out.push_back(ToCv(data[i]));
  return out;
}

// A new array of records built from the library's values. The record type
// names {pointer, length}; the element is converted with FromCv. A list of
// zero values still gives a (non-null) array of zero records.
template <class Element, class Value>
Element* NewArray(const std::vector<Value>& values) {
  auto* out = new Element[values.size()];
  for (size_t i = 0; i < values.size(); ++i) out[i] = FromCv(values[i]);
  return out;
}

inline Points ToPoints(const std::vector<cv::Point>& v) {
  return {NewArray<Point>(v), static_cast<int32_t>(v.size())};
}
inline Points2f ToPoints2f(const std::vector<cv::Point2f>& v) {
  return {NewArray<Point2f>(v), static_cast<int32_t>(v.size())};
}
inline Rects ToRects(const std::vector<cv::Rect>& v) {
  return {NewArray<Rect>(v), static_cast<int32_t>(v.size())};
}

inline IntVector ToIntVector(const std::vector<int>& v) {
  auto* out = new int32_t[v.size()];
  std::copy(v.begin(), v.end(), out);
  return {out, static_cast<int32_t>(v.size())};
}

template <class T>
std::vector<T> Copy(const T* data, int32_t length) {
  if (length <= 0) return {};
  return std::vector<T>(data, data + length);
}

// Matrix headers over the listed handles, in order; no element is copied.
inline std::vector<cv::Mat> ToMatVector(Mats mats) {
  std::vector<cv::Mat> out;
  for (int32_t i = 0; i < mats.length; ++i) out.push_back(*mats.mats[i]);
  return out;
}

// A new array of new handles, one per matrix of the list, sharing its elements.
inline Mats ToMats(const std::vector<cv::Mat>& list) {
  auto* out = new cv::Mat*[list.size()];
  for (size_t i = 0; i < list.size(); ++i) out[i] = NewHandle(list[i]);
  return {out, static_cast<int32_t>(list.size())};
}

// A new array of new NUL-terminated copies, freed with CStrings_Close.
inline CStrings ToCStrings(const std::vector<std::string>& list) {
  auto* out = new const char*[list.size()];
  for (size_t i = 0; i < list.size(); ++i) {
    auto* s = new char[list[i].size() + 1];
    std::memcpy(s, list[i].c_str(), list[i].size() + 1);
    out[i] = s;
  }
  return {out, static_cast<int32_t>(list.size())};
}

}  // namespace cvbind
