// Core wrapper family: operations into output matrices.

#include <opencv2/core.hpp>

#include "cvbind/convert.h"
#include "cvbind/core.h"

namespace cvbind::wrap {

void Mat_ConvertTo(cv::Mat* m, cv::Mat* dst, int type) {
  try {
    m->convertTo(*dst, type);
  } CVBIND_CATCH()
}

void Mat_CopyToWithMask(cv::Mat* m, cv::Mat* dst, cv::Mat* mask) {
  try {
    m->copyTo(*dst, *mask);
  } CVBIND_CATCH()
}

void Mat_Subtract(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst) {
  try {
    cv::subtract(*src1, *src2, *dst);
  } CVBIND_CATCH()
}

void Mat_Multiply(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst) {
  try {
    cv::multiply(*src1, *src2, *dst);
  } CVBIND_CATCH()
}

void Mat_BitwiseAnd(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst) {
  try {
    cv::bitwise_and(*src1, *src2, *dst);
  } CVBIND_CATCH()
}

void Mat_Compare(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst, int ct) {
  try {
    cv::compare(*src1, *src2, *dst, ct);
  } CVBIND_CATCH()
}

void Mat_InRangeWithScalar(cv::Mat* src, Scalar lowerb, Scalar upperb, cv::Mat* dst) {
  try {
    cv::inRange(*src, ToCv(lowerb), ToCv(upperb), *dst);
  } CVBIND_CATCH()
}

void Mat_MinMaxIdx(cv::Mat* m, double* minVal, double* maxVal, int* minIdx, int* maxIdx) {
  try {
    cv::minMaxIdx(*m, minVal, maxVal, minIdx, maxIdx);
  } CVBIND_CATCH()
}

void Mat_Split(cv::Mat* src, Mats* out) {
  try {
    std::vector<cv::Mat> planes;
    cv::split(*src, planes);
    *out = ToMats(planes);
  } CVBIND_CATCH()
}

void Mat_Merge(Mats mats, cv::Mat* dst) {
  try {
    cv::merge(ToMatVector(mats), *dst);
  } CVBIND_CATCH()
}

cv::Mat* Mats_get(Mats mats, int i) { return mats.mats[i]; }

void Mats_Close(Mats mats) { delete[] mats.mats; }

}  // namespace cvbind::wrap
