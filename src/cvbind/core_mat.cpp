// Core wrapper family: construction, properties and in-place operations.

#include <opencv2/core.hpp>

#include "cvbind/convert.h"
#include "cvbind/core.h"

namespace cvbind::wrap {

cv::Mat* Mat_New() {
  try {
    return new cv::Mat();
  } CVBIND_CATCH(nullptr)
}

cv::Mat* Mat_NewWithSize(int rows, int cols, int type) {
  try {
    return new cv::Mat(rows, cols, type, cv::Scalar(0));
  } CVBIND_CATCH(nullptr)
}

cv::Mat* Mat_NewFromBytes(int rows, int cols, int type, ByteArray buf) {
  try {
    return new cv::Mat(rows, cols, type, buf.data);
  } CVBIND_CATCH(nullptr)
}

cv::Mat* Zeros(int rows, int cols, int type) {
  try {
    return new cv::Mat(cv::Mat::zeros(rows, cols, type));
  } CVBIND_CATCH(nullptr)
}

void Mat_Close(cv::Mat* m) { delete m; }

bool Mat_Empty(cv::Mat* m) { return m->empty(); }
bool Mat_IsContinuous(cv::Mat* m) { return m->isContinuous(); }
int Mat_Rows(cv::Mat* m) { return m->rows; }
int Mat_Cols(cv::Mat* m) { return m->cols; }
int Mat_Channels(cv::Mat* m) { return m->channels(); }
int Mat_Type(cv::Mat* m) { return m->type(); }
int Mat_Step(cv::Mat* m) { return static_cast<int>(m->step); }
int Mat_Total(cv::Mat* m) { return static_cast<int>(m->total()); }
// A matrix without dimensions has no element size.
int Mat_ElemSize(cv::Mat* m) { return m->dims == 0 ? 0 : static_cast<int>(m->elemSize()); }

ByteArray Mat_DataPtr(cv::Mat* m) {
  return {reinterpret_cast<char*>(m->data), static_cast<int32_t>(m->total() * static_cast<size_t>(Mat_ElemSize(m)))};
}

void Mat_SetTo(cv::Mat* m, Scalar value) {
  try {
    m->setTo(ToCv(value));
  } CVBIND_CATCH()
}

void Mat_AddFloat(cv::Mat* m, float val) {
  try {
    cv::add(*m, cv::Scalar(val), *m);
  } CVBIND_CATCH()
}

void Mat_SubtractFloat(cv::Mat* m, float val) {
  try {
    cv::subtract(*m, cv::Scalar(val), *m);
  } CVBIND_CATCH()
}

void Mat_MultiplyFloat(cv::Mat* m, float val) {
  try {
    m->convertTo(*m, -1, val);
  } CVBIND_CATCH()
}

void Mat_DivideFloat(cv::Mat* m, float val) {
  try {
    m->convertTo(*m, -1, 1.0 / val);
  } CVBIND_CATCH()
}

void Mat_PatchNaNs(cv::Mat* m) {
  try {
    cv::patchNaNs(*m);
  } CVBIND_CATCH()
}

void Mat_Inv(cv::Mat* m) {
  try {
    cv::MatExpr dropped = m->inv();
    static_cast<void>(dropped);
  } CVBIND_CATCH()
}

}  // namespace cvbind::wrap
