#pragma once
// Core wrapper family: matrices and the release functions of the array records.

#include <cstdint>

#include "cvbind/records.h"

namespace cvbind::wrap {

// Construction; each returns a new matrix handle closed with Mat_Close.
CVBIND_API cv::Mat* Mat_New();
CVBIND_API cv::Mat* Mat_NewWithSize(int rows, int cols, int type);
// A header over the caller's memory, which it neither copies nor frees.
CVBIND_API cv::Mat* Mat_NewFromBytes(int rows, int cols, int type, ByteArray buf);
CVBIND_API cv::Mat* Zeros(int rows, int cols, int type);
// Null is ignored.
CVBIND_API void Mat_Close(cv::Mat* m);

// Properties.
CVBIND_API bool Mat_Empty(cv::Mat* m);
CVBIND_API bool Mat_IsContinuous(cv::Mat* m);
CVBIND_API int Mat_Rows(cv::Mat* m);
CVBIND_API int Mat_Cols(cv::Mat* m);
CVBIND_API int Mat_Channels(cv::Mat* m);
CVBIND_API int Mat_Type(cv::Mat* m);
CVBIND_API int Mat_Step(cv::Mat* m);
CVBIND_API int Mat_Total(cv::Mat* m);
CVBIND_API int Mat_ElemSize(cv::Mat* m);
// {first element, total × element size}; no copy.
CVBIND_API ByteArray Mat_DataPtr(cv::Mat* m);

// In place on m.
CVBIND_API void Mat_SetTo(cv::Mat* m, Scalar value);
CVBIND_API void Mat_AddFloat(cv::Mat* m, float val);
CVBIND_API void Mat_SubtractFloat(cv::Mat* m, float val);
CVBIND_API void Mat_MultiplyFloat(cv::Mat* m, float val);
CVBIND_API void Mat_DivideFloat(cv::Mat* m, float val);
CVBIND_API void Mat_PatchNaNs(cv::Mat* m);
// Builds the inverse expression and drops it: m is left unchanged.
CVBIND_API void Mat_Inv(cv::Mat* m);

// Into output matrices that the operation sizes and types.
CVBIND_API void Mat_ConvertTo(cv::Mat* m, cv::Mat* dst, int type);
CVBIND_API void Mat_CopyToWithMask(cv::Mat* m, cv::Mat* dst, cv::Mat* mask);
CVBIND_API void Mat_Subtract(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_Multiply(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_BitwiseAnd(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_Compare(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst, int ct);
CVBIND_API void Mat_InRangeWithScalar(cv::Mat* src, Scalar lowerb, Scalar upperb, cv::Mat* dst);
// Each index pointer that is not null receives one index per dimension.
CVBIND_API void Mat_MinMaxIdx(cv::Mat* m, double* minVal, double* maxVal, int* minIdx, int* maxIdx);
// out receives a new array of new one-channel matrices, one per channel.
CVBIND_API void Mat_Split(cv::Mat* src, Mats* out);
CVBIND_API void Mat_Merge(Mats mats, cv::Mat* dst);

// The array records.
CVBIND_API cv::Mat* Mats_get(Mats mats, int i);
// Frees the array of handles only.
CVBIND_API void Mats_Close(Mats mats);

}  // namespace cvbind::wrap
