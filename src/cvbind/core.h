#pragma once
// Core wrapper family: matrices, the array records' release functions,
// point-vector objects, the random generator, the byte vector, the clock and
// worker threads; also the singular value decomposition and version wrappers.
//
// Arguments follow the library operation's order, a matrix handle standing for
// each array argument; results that the operation writes into arrays go to
// output matrices the caller passes. Floating-point arguments are 64-bit
// unless the library takes 32-bit ones.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cvbind/records.h"

namespace cv {
class RNG;
class TermCriteria;
template <typename T>
class Point_;
template <typename T>
class Point3_;
}  // namespace cv

namespace cvbind {

// Point-vector objects: growable arrays on the heap behind a handle.
using PointVector = std::vector<cv::Point_<int>>;
using Point2fVector = std::vector<cv::Point_<float>>;
using Point3fVector = std::vector<cv::Point3_<float>>;
using PointsVector = std::vector<PointVector>;
using Points2fVector = std::vector<Point2fVector>;
using Points3fVector = std::vector<Point3fVector>;

// The caller's storage for a byte vector: three pointers {start, end of data,
// end of capacity}, used only through the StdByteVector wrappers.
struct StdByteVector {
  void* start;
  void* end;
  void* capacity;
};

}  // namespace cvbind

namespace cvbind::wrap {

// Construction; each returns a new matrix handle closed with Mat_Close.
CVBIND_API cv::Mat* Mat_New();
CVBIND_API cv::Mat* Mat_NewWithSize(int rows, int cols, int type);
CVBIND_API cv::Mat* Mat_NewWithSizes(IntVector sizes, int type);
CVBIND_API cv::Mat* Mat_NewFromScalar(Scalar s, int type);
CVBIND_API cv::Mat* Mat_NewWithSizeFromScalar(Scalar s, int rows, int cols, int type);
// Headers over the caller's memory, which they neither copy nor free; a buffer
// shorter than the matrix, or sizes whose byte count overflows, are refused
// (null).
CVBIND_API cv::Mat* Mat_NewFromBytes(int rows, int cols, int type, ByteArray buf);
CVBIND_API cv::Mat* Mat_NewWithSizesFromScalar(IntVector sizes, int type, Scalar s);
CVBIND_API cv::Mat* Mat_NewWithSizesFromBytes(IntVector sizes, int type, ByteArray buf);
CVBIND_API cv::Mat* Eye(int rows, int cols, int type);
CVBIND_API cv::Mat* Zeros(int rows, int cols, int type);
CVBIND_API cv::Mat* Ones(int rows, int cols, int type);
CVBIND_API cv::Mat* Mat_Clone(cv::Mat* m);
// Null is ignored.
CVBIND_API void Mat_Close(cv::Mat* m);

// Views sharing the source's elements. Mat_FromPtr does not keep the source's
// memory alive (close the view first); the others share ownership with it.
CVBIND_API cv::Mat* Mat_FromPtr(cv::Mat* m, int rows, int cols, int type, int prow, int pcol);
CVBIND_API cv::Mat* Mat_Region(cv::Mat* m, Rect r);
CVBIND_API cv::Mat* Mat_Reshape(cv::Mat* m, int cn, int rows);
CVBIND_API cv::Mat* Mat_Col(cv::Mat* m, int c);
CVBIND_API cv::Mat* Mat_Row(cv::Mat* m, int r);
CVBIND_API cv::Mat* Mat_rowRange(cv::Mat* m, int startrow, int endrow);
CVBIND_API cv::Mat* Mat_colRange(cv::Mat* m, int startcol, int endcol);

// Computed into a new matrix.
CVBIND_API cv::Mat* Mat_ConvertFp16(cv::Mat* m);
CVBIND_API cv::Mat* Mat_Sqrt(cv::Mat* m);
CVBIND_API cv::Mat* Mat_MultiplyMatrix(cv::Mat* x, cv::Mat* y);
CVBIND_API cv::Mat* Mat_T(cv::Mat* m);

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
// {first element, total × element size}; no copy. {null, 0} for a matrix of
// more bytes than a ByteArray's length holds.
CVBIND_API ByteArray Mat_DataPtr(cv::Mat* m);
// res receives a new array of the dimension sizes (IntVector_Close).
CVBIND_API void Mat_Size(cv::Mat* m, IntVector* res);
// A new copy of the elements (ByteArray_Release).
CVBIND_API ByteArray Mat_ToBytes(cv::Mat* m);

// Element access. The two-index forms read row × step + col × element size,
// the three-index forms the element (x, y, z) of a three-dimensional matrix.
// A position outside the matrix, or an element type wider than the matrix's
// elements, is refused (0, nothing written).
CVBIND_API uint8_t Mat_GetUChar(cv::Mat* m, int row, int col);
CVBIND_API int8_t Mat_GetSChar(cv::Mat* m, int row, int col);
CVBIND_API int16_t Mat_GetShort(cv::Mat* m, int row, int col);
CVBIND_API int32_t Mat_GetInt(cv::Mat* m, int row, int col);
CVBIND_API float Mat_GetFloat(cv::Mat* m, int row, int col);
CVBIND_API double Mat_GetDouble(cv::Mat* m, int row, int col);
CVBIND_API uint8_t Mat_GetUChar3(cv::Mat* m, int x, int y, int z);
CVBIND_API int8_t Mat_GetSChar3(cv::Mat* m, int x, int y, int z);
CVBIND_API int16_t Mat_GetShort3(cv::Mat* m, int x, int y, int z);
CVBIND_API int32_t Mat_GetInt3(cv::Mat* m, int x, int y, int z);
CVBIND_API float Mat_GetFloat3(cv::Mat* m, int x, int y, int z);
CVBIND_API double Mat_GetDouble3(cv::Mat* m, int x, int y, int z);
CVBIND_API void Mat_SetUChar(cv::Mat* m, int row, int col, uint8_t val);
CVBIND_API void Mat_SetSChar(cv::Mat* m, int row, int col, int8_t val);
CVBIND_API void Mat_SetShort(cv::Mat* m, int row, int col, int16_t val);
CVBIND_API void Mat_SetInt(cv::Mat* m, int row, int col, int32_t val);
CVBIND_API void Mat_SetFloat(cv::Mat* m, int row, int col, float val);
CVBIND_API void Mat_SetDouble(cv::Mat* m, int row, int col, double val);
CVBIND_API void Mat_SetUChar3(cv::Mat* m, int x, int y, int z, uint8_t val);
CVBIND_API void Mat_SetSChar3(cv::Mat* m, int x, int y, int z, int8_t val);
CVBIND_API void Mat_SetShort3(cv::Mat* m, int x, int y, int z, int16_t val);
CVBIND_API void Mat_SetInt3(cv::Mat* m, int x, int y, int z, int32_t val);
CVBIND_API void Mat_SetFloat3(cv::Mat* m, int x, int y, int z, float val);
CVBIND_API void Mat_SetDouble3(cv::Mat* m, int x, int y, int z, double val);

// In place on m. Add and Subtract use the scalar (v, 0, 0, 0), so only the
// first channel changes; Multiply and Divide scale every channel.
CVBIND_API void Mat_SetTo(cv::Mat* m, Scalar value);
CVBIND_API void Mat_AddUChar(cv::Mat* m, uint8_t val);
CVBIND_API void Mat_SubtractUChar(cv::Mat* m, uint8_t val);
CVBIND_API void Mat_MultiplyUChar(cv::Mat* m, uint8_t val);
CVBIND_API void Mat_DivideUChar(cv::Mat* m, uint8_t val);
CVBIND_API void Mat_AddFloat(cv::Mat* m, float val);
CVBIND_API void Mat_SubtractFloat(cv::Mat* m, float val);
CVBIND_API void Mat_MultiplyFloat(cv::Mat* m, float val);
CVBIND_API void Mat_DivideFloat(cv::Mat* m, float val);
CVBIND_API void Mat_PatchNaNs(cv::Mat* m);
CVBIND_API void Mat_CompleteSymm(cv::Mat* m, bool lowerToUpper);
CVBIND_API void Mat_SetIdentity(cv::Mat* m, double s);
// Inverts m in place (a square, non-singular matrix).
CVBIND_API void Mat_Inv(cv::Mat* m);

// Into output matrices that the operation sizes and types.
CVBIND_API void Mat_CopyTo(cv::Mat* m, cv::Mat* dst);
CVBIND_API void Mat_CopyToWithMask(cv::Mat* m, cv::Mat* dst, cv::Mat* mask);
CVBIND_API void Mat_ConvertTo(cv::Mat* m, cv::Mat* dst, int type);
CVBIND_API void Mat_ConvertToWithParams(cv::Mat* m, cv::Mat* dst, int type, double alpha, double beta);
CVBIND_API void Mat_ConvertScaleAbs(cv::Mat* src, cv::Mat* dst, double alpha, double beta);
CVBIND_API void LUT(cv::Mat* src, cv::Mat* lut, cv::Mat* dst);
CVBIND_API void Mat_AbsDiff(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_Add(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_AddWeighted(cv::Mat* src1, double alpha, cv::Mat* src2, double beta, double gamma, cv::Mat* dst);
CVBIND_API void Mat_Subtract(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_Multiply(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_MultiplyWithParams(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst, double scale, int dtype);
CVBIND_API void Mat_Divide(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_ScaleAdd(cv::Mat* src1, double alpha, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_BitwiseAnd(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_BitwiseAndWithMask(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst, cv::Mat* mask);
CVBIND_API void Mat_BitwiseOr(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_BitwiseOrWithMask(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst, cv::Mat* mask);
CVBIND_API void Mat_BitwiseXor(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_BitwiseXorWithMask(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst, cv::Mat* mask);
CVBIND_API void Mat_BitwiseNot(cv::Mat* src, cv::Mat* dst);
CVBIND_API void Mat_BitwiseNotWithMask(cv::Mat* src, cv::Mat* dst, cv::Mat* mask);
CVBIND_API void Mat_Compare(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst, int ct);
CVBIND_API void Mat_InRange(cv::Mat* src, cv::Mat* lowerb, cv::Mat* upperb, cv::Mat* dst);
CVBIND_API void Mat_InRangeWithScalar(cv::Mat* src, Scalar lowerb, Scalar upperb, cv::Mat* dst);
CVBIND_API void Mat_Min(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_Max(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_Magnitude(cv::Mat* x, cv::Mat* y, cv::Mat* magnitude);
CVBIND_API void Mat_Phase(cv::Mat* x, cv::Mat* y, cv::Mat* angle, bool angleInDegrees);
CVBIND_API void Mat_CartToPolar(cv::Mat* x, cv::Mat* y, cv::Mat* magnitude, cv::Mat* angle, bool angleInDegrees);
CVBIND_API void Mat_PolarToCart(cv::Mat* magnitude, cv::Mat* angle, cv::Mat* x, cv::Mat* y, bool angleInDegrees);
CVBIND_API void Mat_Pow(cv::Mat* src, double power, cv::Mat* dst);
CVBIND_API void Mat_Exp(cv::Mat* src, cv::Mat* dst);
CVBIND_API void Mat_Log(cv::Mat* src, cv::Mat* dst);
CVBIND_API void Mat_Flip(cv::Mat* src, cv::Mat* dst, int flipCode);
CVBIND_API void Rotate(cv::Mat* src, cv::Mat* dst, int rotateCode);
CVBIND_API void Mat_Hconcat(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_Vconcat(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst);
CVBIND_API void Mat_Repeat(cv::Mat* src, int nY, int nX, cv::Mat* dst);
CVBIND_API void Mat_CopyMakeBorder(cv::Mat* src, cv::Mat* dst, int top, int bottom, int left, int right,
                                   int borderType, Scalar value);
CVBIND_API void Mat_Transpose(cv::Mat* src, cv::Mat* dst);
CVBIND_API void Mat_Transform(cv::Mat* src, cv::Mat* dst, cv::Mat* tm);
CVBIND_API void Mat_PerspectiveTransform(cv::Mat* src, cv::Mat* dst, cv::Mat* tm);
CVBIND_API void Mat_Gemm(cv::Mat* src1, cv::Mat* src2, double alpha, cv::Mat* src3, double beta, cv::Mat* dst,
                         int flags);
CVBIND_API void MulTransposed(cv::Mat* src, cv::Mat* dst, bool ata);
CVBIND_API void Mat_CalcCovarMatrix(cv::Mat* samples, cv::Mat* covar, cv::Mat* mean, int flags, int ctype);
CVBIND_API void Mat_Sort(cv::Mat* src, cv::Mat* dst, int flags);
CVBIND_API void Mat_SortIdx(cv::Mat* src, cv::Mat* dst, int flags);
CVBIND_API void Mat_Reduce(cv::Mat* src, cv::Mat* dst, int dim, int rType, int dType);
CVBIND_API void Mat_ReduceArgMax(cv::Mat* src, cv::Mat* dst, int axis, bool lastIndex);
CVBIND_API void Mat_ReduceArgMin(cv::Mat* src, cv::Mat* dst, int axis, bool lastIndex);
CVBIND_API void Mat_Normalize(cv::Mat* src, cv::Mat* dst, double alpha, double beta, int typ);
CVBIND_API void Mat_MeanStdDev(cv::Mat* src, cv::Mat* dstMean, cv::Mat* dstStdDev);
CVBIND_API void Mat_FindNonZero(cv::Mat* src, cv::Mat* idx);
CVBIND_API void Mat_ExtractChannel(cv::Mat* src, cv::Mat* dst, int coi);
CVBIND_API void Mat_InsertChannel(cv::Mat* src, cv::Mat* dst, int coi);
// out receives a new array of new one-channel matrices, one per channel.
CVBIND_API void Mat_Split(cv::Mat* src, Mats* out);
CVBIND_API void Mat_Merge(Mats mats, cv::Mat* dst);
// The destination matrices already have their sizes and types.
CVBIND_API void Mat_MixChannels(Mats src, Mats dst, IntVector fromTo);
CVBIND_API void Mat_DFT(cv::Mat* m, cv::Mat* dst, int flags);
CVBIND_API void Mat_Idft(cv::Mat* src, cv::Mat* dst, int flags, int nonzeroRows);
CVBIND_API void Mat_DCT(cv::Mat* src, cv::Mat* dst, int flags);
CVBIND_API void Mat_Idct(cv::Mat* src, cv::Mat* dst, int flags);
CVBIND_API void Mat_MulSpectrums(cv::Mat* a, cv::Mat* b, cv::Mat* c, int flags);
CVBIND_API bool Mat_Eigen(cv::Mat* src, cv::Mat* eigenvalues, cv::Mat* eigenvectors);
CVBIND_API void Mat_EigenNonSymmetric(cv::Mat* src, cv::Mat* eigenvalues, cv::Mat* eigenvectors);
CVBIND_API void Mat_PCACompute(cv::Mat* src, cv::Mat* mean, cv::Mat* eigenvectors, cv::Mat* eigenvalues,
                               int maxComponents);
CVBIND_API void Mat_PCAProject(cv::Mat* data, cv::Mat* mean, cv::Mat* eigenvectors, cv::Mat* result);
CVBIND_API void Mat_PCABackProject(cv::Mat* data, cv::Mat* mean, cv::Mat* eigenvectors, cv::Mat* result);
CVBIND_API void SVDecomp(cv::Mat* src, cv::Mat* w, cv::Mat* u, cv::Mat* vt);
CVBIND_API void SVBackSubst(cv::Mat* w, cv::Mat* u, cv::Mat* vt, cv::Mat* rhs, cv::Mat* dst);
CVBIND_API bool Mat_Solve(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst, int flags);
CVBIND_API int Mat_SolveCubic(cv::Mat* coeffs, cv::Mat* roots);
CVBIND_API double Mat_SolvePoly(cv::Mat* coeffs, cv::Mat* roots, int maxIters);
CVBIND_API double Mat_Invert(cv::Mat* src, cv::Mat* dst, int flags);
CVBIND_API void Mat_BatchDistance(cv::Mat* src1, cv::Mat* src2, cv::Mat* dist, int dtype, cv::Mat* nidx, int normType,
                                  int K, cv::Mat* mask, int update, bool crosscheck);
CVBIND_API double KMeans(cv::Mat* data, int k, cv::Mat* bestLabels, cv::TermCriteria* criteria, int attempts,
                         int flags, cv::Mat* centers);
// The points converted to 32-bit floats.
CVBIND_API double KMeansPoints(PointVector* pts, int k, cv::Mat* bestLabels, cv::TermCriteria* criteria,
                               int attempts, int flags, cv::Mat* centers);

// Results as values.
CVBIND_API Scalar Mat_Mean(cv::Mat* m);
CVBIND_API Scalar Mat_MeanWithMask(cv::Mat* m, cv::Mat* mask);
CVBIND_API Scalar Mat_Sum(cv::Mat* src);
CVBIND_API Scalar Mat_Trace(cv::Mat* src);
CVBIND_API int Mat_CountNonZero(cv::Mat* src);
CVBIND_API double Mat_Determinant(cv::Mat* m);
CVBIND_API double Norm(cv::Mat* src1, int normType);
CVBIND_API double NormWithMats(cv::Mat* src1, cv::Mat* src2, int normType);
// Peak value 255.
CVBIND_API double PSNR(cv::Mat* src1, cv::Mat* src2);
CVBIND_API double Mat_Mahalanobis(cv::Mat* v1, cv::Mat* v2, cv::Mat* icovar);
// True when every element is finite.
CVBIND_API bool Mat_CheckRange(cv::Mat* m);
CVBIND_API int Mat_GetOptimalDFTSize(int vecsize);
CVBIND_API int Mat_BorderInterpolate(int p, int len, int borderType);

// Results through the caller's pointers; each may be null.
CVBIND_API void Mat_MinMaxIdx(cv::Mat* m, double* minVal, double* maxVal, int* minIdx, int* maxIdx);
CVBIND_API void Mat_MinMaxLoc(cv::Mat* m, double* minVal, double* maxVal, Point* minLoc, Point* maxLoc);
CVBIND_API void Mat_MinMaxLocWithMask(cv::Mat* m, double* minVal, double* maxVal, Point* minLoc, Point* maxLoc,
                                      cv::Mat* mask);

// Records and their release functions.
CVBIND_API cv::TermCriteria* TermCriteria_New(int typ, int maxCount, double epsilon);
// A new copy of the bytes (ByteArray_Release).
CVBIND_API ByteArray toByteArray(const char* buf, int len);
// Index checked against the length: out of range gives null.
CVBIND_API cv::Mat* Mats_get(Mats mats, int i);
// Frees the array of handles only.
CVBIND_API void Mats_Close(Mats mats);
// Index checked against the length: out of range gives {null, 0}.
CVBIND_API DMatches MultiDMatches_get(MultiDMatches mds, int index);
CVBIND_API void ByteArray_Release(ByteArray buf);
CVBIND_API void IntVector_Close(IntVector ivec);
CVBIND_API void Points_Close(Points ps);
CVBIND_API void Points2f_Close(Points2f ps);
CVBIND_API void Rects_Close(Rects rs);
CVBIND_API void KeyPoints_Close(KeyPoints ks);
CVBIND_API void DMatches_Close(DMatches ds);
// Each inner array, then the outer one.
CVBIND_API void MultiDMatches_Close(MultiDMatches mds);
CVBIND_API void Contours_Close(Contours cs);
// Each string, then the array.
CVBIND_API void CStrings_Close(CStrings cstrs);
// A point owns nothing.
CVBIND_API void Point_Close(Point p);
CVBIND_API void Point2f_Close(Point2f p);

// Point-vector objects. Every At checks its index against the size (the
// library's out-of-range failure: reported, a zero point returned). The list
// kinds' At hands out the inner vector itself, valid until the list changes.
CVBIND_API PointVector* PointVector_New();
CVBIND_API PointVector* PointVector_NewFromPoints(Points points);
CVBIND_API PointVector* PointVector_NewFromMat(cv::Mat* mat);
CVBIND_API Point PointVector_At(PointVector* pv, int idx);
CVBIND_API void PointVector_Append(PointVector* pv, Point p);
CVBIND_API int PointVector_Size(PointVector* pv);
CVBIND_API void PointVector_Close(PointVector* pv);
CVBIND_API Point2fVector* Point2fVector_New();
CVBIND_API Point2fVector* Point2fVector_NewFromPoints(Points2f points);
CVBIND_API Point2fVector* Point2fVector_NewFromMat(cv::Mat* mat);
CVBIND_API Point2f Point2fVector_At(Point2fVector* pfv, int idx);
CVBIND_API int Point2fVector_Size(Point2fVector* pfv);
CVBIND_API void Point2fVector_Close(Point2fVector* pfv);
CVBIND_API Point3fVector* Point3fVector_New();
CVBIND_API Point3fVector* Point3fVector_NewFromPoints(Points3f points);
CVBIND_API Point3fVector* Point3fVector_NewFromMat(cv::Mat* mat);
CVBIND_API Point3f Point3fVector_At(Point3fVector* pfv, int idx);
CVBIND_API void Point3fVector_Append(Point3fVector* pfv, Point3f point);
CVBIND_API int Point3fVector_Size(Point3fVector* pfv);
CVBIND_API void Point3fVector_Close(Point3fVector* pfv);
CVBIND_API PointsVector* PointsVector_New();
CVBIND_API PointsVector* PointsVector_NewFromPoints(Contours points);
CVBIND_API PointVector* PointsVector_At(PointsVector* psv, int idx);
CVBIND_API void PointsVector_Append(PointsVector* psv, PointVector* pv);
CVBIND_API int PointsVector_Size(PointsVector* psv);
CVBIND_API void PointsVector_Close(PointsVector* psv);
CVBIND_API Points2fVector* Points2fVector_New();
CVBIND_API Points2fVector* Points2fVector_NewFromPoints(Points2f* points, int length);
CVBIND_API Point2fVector* Points2fVector_At(Points2fVector* ps, int idx);
CVBIND_API void Points2fVector_Append(Points2fVector* psv, Point2fVector* pv);
CVBIND_API int Points2fVector_Size(Points2fVector* ps);
CVBIND_API void Points2fVector_Close(Points2fVector* ps);
CVBIND_API Points3fVector* Points3fVector_New();
CVBIND_API Points3fVector* Points3fVector_NewFromPoints(Points3f* points, int length);
CVBIND_API Point3fVector* Points3fVector_At(Points3fVector* ps, int idx);
CVBIND_API void Points3fVector_Append(Points3fVector* psv, Point3fVector* pv);
CVBIND_API int Points3fVector_Size(Points3fVector* ps);
CVBIND_API void Points3fVector_Close(Points3fVector* ps);
// Appends each point of src to dst, converted to 32-bit floats.
CVBIND_API void copyPointVectorToPoint2fVector(PointVector* src, Point2fVector* dst);

// Random numbers: the calling thread's generator, owned by the library.
CVBIND_API cv::RNG* TheRNG();
CVBIND_API void SetRNGSeed(int seed);
CVBIND_API void RNG_Fill(cv::RNG* rng, cv::Mat* mat, int distType, double a, double b, bool saturateRange);
CVBIND_API double RNG_Gaussian(cv::RNG* rng, double sigma);
CVBIND_API unsigned int RNG_Next(cv::RNG* rng);
CVBIND_API void RandN(cv::Mat* mat, Scalar mean, Scalar stddev);
// Uniformly distributed values in [low, high).
CVBIND_API void RandU(cv::Mat* mat, Scalar low, Scalar high);
CVBIND_API void RandShuffle(cv::Mat* mat);
CVBIND_API void RandShuffleWithParams(cv::Mat* mat, double iterFactor, cv::RNG* rng);

// The byte vector in the caller's StdByteVector storage.
CVBIND_API void StdByteVectorInitialize(void* data);
CVBIND_API void StdByteVectorFree(void* data);
CVBIND_API size_t StdByteVectorLen(void* data);
CVBIND_API uint8_t* StdByteVectorData(void* data);

// Clock and worker threads.
CVBIND_API int64_t GetCVTickCount();
CVBIND_API double GetTickFrequency();
CVBIND_API void SetNumThreads(int n);
CVBIND_API int GetNumThreads();

// Singular value decomposition, flags 0.
CVBIND_API void SVD_Compute(cv::Mat* src, cv::Mat* w, cv::Mat* u, cv::Mat* vt);
// The installed library's version text; a constant the caller never frees.
CVBIND_API const char* openCVVersion();

}  // namespace cvbind::wrap
