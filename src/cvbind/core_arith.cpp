// Core wrapper family: operations into output matrices and operations that
// return a value.

#include <opencv2/core.hpp>

#include "cvbind/convert.h"
#include "cvbind/core.h"

namespace cvbind::wrap {

// Wrappers of one shape each: the library call with the handles dereferenced
// in the order of the wrapper's arguments.
#define CVBIND_UNARY(Name, call)                     \
  void Name(cv::Mat* src, cv::Mat* dst) {            \
    try {                                            \
      call(*src, *dst);                              \
    } CVBIND_CATCH()                                 \
  }
// The library name is pasted into the body as text, so overloaded functions such as cv::add or
// cv::min resolve at the call and pick up their default arguments there, for example scale 1 in
// cv::multiply. A function pointer parameter could do neither.
#define CVBIND_BINARY(Name, call)                                 \
  void Name(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst) {         \
    try {                                                         \
      call(*src1, *src2, *dst);                                   \
    } CVBIND_CATCH()                                              \
  }
// The mask handle is dereferenced, so it must point to a matrix. Where the mask is 0, a dst of the
// right size and type keeps its old value: 0xF0 xor 0x3C gives 0xCC under mask 1, while a 7 under
// mask 0 stays 7.
#define CVBIND_BINARY_MASKED(Name, call)                                        \
  void Name(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst, cv::Mat* mask) {        \
    try {                                                                       \
      call(*src1, *src2, *dst, *mask);                                          \
    } CVBIND_CATCH()                                                            \
  }
// src, dst and one integer flag.
#define CVBIND_UNARY_FLAG(Name, call)                     \
  void Name(cv::Mat* src, cv::Mat* dst, int flag) {       \
    try {                                                 \
      call(*src, *dst, flag);                             \
    } CVBIND_CATCH()                                      \
  }

// copyTo is a member function, so a lambda gives it the free-function shape the macro calls.
// Commas in a macro argument must stay inside parentheses, as here, or the preprocessor splits the
// lambda in two.
CVBIND_UNARY(Mat_CopyTo, [](const cv::Mat& s, cv::Mat& d) { s.copyTo(d); })
CVBIND_UNARY(Mat_BitwiseNot, cv::bitwise_not)
CVBIND_UNARY(Mat_Exp, cv::exp)
CVBIND_UNARY(Mat_Log, cv::log)
CVBIND_UNARY(Mat_Transpose, cv::transpose)
CVBIND_UNARY(Mat_FindNonZero, cv::findNonZero)

CVBIND_BINARY(Mat_AbsDiff, cv::absdiff)
CVBIND_BINARY(Mat_Add, cv::add)
CVBIND_BINARY(Mat_Subtract, cv::subtract)
CVBIND_BINARY(Mat_Multiply, cv::multiply)
CVBIND_BINARY(Mat_Divide, cv::divide)
CVBIND_BINARY(Mat_BitwiseAnd, cv::bitwise_and)
CVBIND_BINARY(Mat_BitwiseOr, cv::bitwise_or)
CVBIND_BINARY(Mat_BitwiseXor, cv::bitwise_xor)
CVBIND_BINARY(Mat_Min, cv::min)
CVBIND_BINARY(Mat_Max, cv::max)
CVBIND_BINARY(Mat_Magnitude, cv::magnitude)
CVBIND_BINARY(Mat_Hconcat, cv::hconcat)
CVBIND_BINARY(Mat_Vconcat, cv::vconcat)
CVBIND_BINARY(Mat_Transform, cv::transform)
CVBIND_BINARY(Mat_PerspectiveTransform, cv::perspectiveTransform)
CVBIND_BINARY(LUT, cv::LUT)

CVBIND_BINARY_MASKED(Mat_BitwiseAndWithMask, cv::bitwise_and)
CVBIND_BINARY_MASKED(Mat_BitwiseOrWithMask, cv::bitwise_or)
CVBIND_BINARY_MASKED(Mat_BitwiseXorWithMask, cv::bitwise_xor)

CVBIND_UNARY_FLAG(Mat_ConvertTo, [](const cv::Mat& s, cv::Mat& d, int type) { s.convertTo(d, type); })
CVBIND_UNARY_FLAG(Mat_Flip, cv::flip)
CVBIND_UNARY_FLAG(Rotate, cv::rotate)
CVBIND_UNARY_FLAG(Mat_Sort, cv::sort)
CVBIND_UNARY_FLAG(Mat_SortIdx, cv::sortIdx)
CVBIND_UNARY_FLAG(Mat_ExtractChannel, cv::extractChannel)
CVBIND_UNARY_FLAG(Mat_InsertChannel, cv::insertChannel)
CVBIND_UNARY_FLAG(Mat_DFT, cv::dft)
CVBIND_UNARY_FLAG(Mat_DCT, cv::dct)
CVBIND_UNARY_FLAG(Mat_Idct, cv::idct)
#undef CVBIND_UNARY
#undef CVBIND_BINARY
#undef CVBIND_BINARY_MASKED
#undef CVBIND_UNARY_FLAG

void Mat_CopyToWithMask(cv::Mat* m, cv::Mat* dst, cv::Mat* mask) {
  try {
    // If dst has to be reallocated for size or type, the library zeroes it before copying, so
    // positions with mask 0 then read 0 instead of an old value.
    m->copyTo(*dst, *mask);
  } CVBIND_CATCH()
}

// Stores alpha * x + beta, rounded and clamped to the target depth. With alpha 2 and beta 1, 300
// becomes 601 in CV_16S but 255 in CV_8U. The channel count of type is ignored and a negative type
// keeps the source's.
void Mat_ConvertToWithParams(cv::Mat* m, cv::Mat* dst, int type, double alpha, double beta) {
  try {
    m->convertTo(*dst, type, alpha, beta);
  } CVBIND_CATCH()
}

// Scales, offsets, takes the absolute value and then clamps to 8 bits, in that order: with alpha 2
// and beta 1, -100 gives -199 and then 199, and 200 gives 401 and then 255.
void Mat_ConvertScaleAbs(cv::Mat* src, cv::Mat* dst, double alpha, double beta) {
  try {
    cv::convertScaleAbs(*src, *dst, alpha, beta);
  } CVBIND_CATCH()
}

// Each weight follows its own matrix and gamma is added last: 1 * 2 + 3 * -1 + 0.5 is -0.5.
void Mat_AddWeighted(cv::Mat* src1, double alpha, cv::Mat* src2, double beta, double gamma, cv::Mat* dst) {
  try {
    cv::addWeighted(*src1, alpha, *src2, beta, gamma, *dst);
  } CVBIND_CATCH()
}

// The scale applies before clamping, so 8-bit 20 * 30 with scale 0.25 gives 150 although 600 would
// not fit. A dtype of -1 takes the depth of the inputs and works only if both have the same one.
void Mat_MultiplyWithParams(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst, double scale, int dtype) {
  try {
    cv::multiply(*src1, *src2, *dst, scale, dtype);
  } CVBIND_CATCH()
}

// alpha scales src1 alone: 1 * 10 + 3 is 13.
void Mat_ScaleAdd(cv::Mat* src1, double alpha, cv::Mat* src2, cv::Mat* dst) {
  try {
    cv::scaleAdd(*src1, alpha, *src2, *dst);
  } CVBIND_CATCH()
}

void Mat_BitwiseNotWithMask(cv::Mat* src, cv::Mat* dst, cv::Mat* mask) {
  try {
    cv::bitwise_not(*src, *dst, *mask);
  } CVBIND_CATCH()
}

// Writes 255 where the comparison holds and 0 elsewhere, so dst can serve directly as a mask for
// the masked wrappers.
void Mat_Compare(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst, int ct) {
  try {
    cv::compare(*src1, *src2, *dst, ct);
  } CVBIND_CATCH()
}

// Both bounds are inclusive. A multi-channel element gives 255 only if each of its channels is in
// range, so dst has one channel whatever src has.
void Mat_InRange(cv::Mat* src, cv::Mat* lowerb, cv::Mat* upperb, cv::Mat* dst) {
  try {
    cv::inRange(*src, *lowerb, *upperb, *dst);
  } CVBIND_CATCH()
}

void Mat_InRangeWithScalar(cv::Mat* src, Scalar lowerb, Scalar upperb, cv::Mat* dst) {
  try {
    cv::inRange(*src, ToCv(lowerb), ToCv(upperb), *dst);
  } CVBIND_CATCH()
}

// Angles run from 0 up to a full turn: x 0 and y 1 give 90 in degrees or about 1.57 in radians.
void Mat_Phase(cv::Mat* x, cv::Mat* y, cv::Mat* angle, bool angleInDegrees) {
  try {
    cv::phase(*x, *y, *angle, angleInDegrees);
  } CVBIND_CATCH()
}

void Mat_CartToPolar(cv::Mat* x, cv::Mat* y, cv::Mat* magnitude, cv::Mat* angle, bool angleInDegrees) {
  try {
    cv::cartToPolar(*x, *y, *magnitude, *angle, angleInDegrees);
  } CVBIND_CATCH()
}

void Mat_PolarToCart(cv::Mat* magnitude, cv::Mat* angle, cv::Mat* x, cv::Mat* y, bool angleInDegrees) {
  try {
    cv::polarToCart(*magnitude, *angle, *x, *y, angleInDegrees);
  } CVBIND_CATCH()
}

void Mat_Pow(cv::Mat* src, double power, cv::Mat* dst) {
  try {
    cv::pow(*src, power, *dst);
  } CVBIND_CATCH()
}

// nY counts copies downwards and nX across: a 2x3 source with nY 2 and nX 3 gives 4x9.
void Mat_Repeat(cv::Mat* src, int nY, int nX, cv::Mat* dst) {
  try {
    cv::repeat(*src, nY, nX, *dst);
  } CVBIND_CATCH()
}

// dst grows to rows + top + bottom by cols + left + right. The value matters for a constant
// border; the other border types derive their pixels from src.
void Mat_CopyMakeBorder(cv::Mat* src, cv::Mat* dst, int top, int bottom, int left, int right, int borderType,
                        Scalar value) {
  try {
    cv::copyMakeBorder(*src, *dst, top, bottom, left, right, borderType, ToCv(value));
  } CVBIND_CATCH()
}

// Computes alpha * src1 * src2 + beta * src3, with flags choosing which operands are transposed
// first. To leave out the last term pass an empty matrix as src3, not null, since the handle is
// dereferenced.
void Mat_Gemm(cv::Mat* src1, cv::Mat* src2, double alpha, cv::Mat* src3, double beta, cv::Mat* dst, int flags) {
  try {
    cv::gemm(*src1, *src2, alpha, *src3, beta, *dst, flags);
  } CVBIND_CATCH()
}

// With ata true the result is the transpose of src times src, otherwise src times its transpose: a
// 2x3 source gives 3x3 or 2x2.
void MulTransposed(cv::Mat* src, cv::Mat* dst, bool ata) {
  try {
    cv::mulTransposed(*src, *dst, ata);
  } CVBIND_CATCH()
}

// mean is read when flags contain COVAR_USE_AVG and written otherwise. The flags must also say
// whether samples lie in rows or columns.
void Mat_CalcCovarMatrix(cv::Mat* samples, cv::Mat* covar, cv::Mat* mean, int flags, int ctype) {
  try {
    cv::calcCovarMatrix(*samples, *covar, *mean, flags, ctype);
  } CVBIND_CATCH()
}

// dim 0 collapses the rows into one and dim 1 the columns: 3x4 becomes 1x4 or 3x1. Summing 8-bit
// data needs a wider dType than the source's.
void Mat_Reduce(cv::Mat* src, cv::Mat* dst, int dim, int rType, int dType) {
  try {
    cv::reduce(*src, *dst, dim, rType, dType);
  } CVBIND_CATCH()
}

// Stores positions along axis, not values. lastIndex settles ties: for the row 7, 2, 7 on axis 1
// the result is 0, or 2 when it is true.
void Mat_ReduceArgMax(cv::Mat* src, cv::Mat* dst, int axis, bool lastIndex) {
  try {
    cv::reduceArgMax(*src, *dst, axis, lastIndex);
  } CVBIND_CATCH()
}

void Mat_ReduceArgMin(cv::Mat* src, cv::Mat* dst, int axis, bool lastIndex) {
  try {
    cv::reduceArgMin(*src, *dst, axis, lastIndex);
  } CVBIND_CATCH()
}

// With NORM_MINMAX, alpha and beta are the ends of the new range, so 2, 4, 6 onto 0 to 1 gives 0,
// 0.5, 1. With the other norms alpha is the norm to reach and beta is unused. The source type is
// kept, so integer data is rounded.
void Mat_Normalize(cv::Mat* src, cv::Mat* dst, double alpha, double beta, int typ) {
  try {
    cv::normalize(*src, *dst, alpha, beta, typ);
  } CVBIND_CATCH()
}

// Both outputs hold one double per channel. The deviation divides by the element count, not by one
// less: 2 and 4 give mean 3 and deviation 1.
void Mat_MeanStdDev(cv::Mat* src, cv::Mat* dstMean, cv::Mat* dstStdDev) {
  try {
    cv::meanStdDev(*src, *dstMean, *dstStdDev);
  } CVBIND_CATCH()
}

// The output record is assigned last, so a failing split leaves it as it was. The caller closes
// each plane and then the array itself.
void Mat_Split(cv::Mat* src, Mats* out) {
  try {
    std::vector<cv::Mat> planes;
    cv::split(*src, planes);
    *out = ToMats(planes);
  } CVBIND_CATCH()
}

// Channels are joined in the order of the array, so the matrices must agree in size and depth.
// Three single-channel planes give one three-channel matrix.
void Mat_Merge(Mats mats, cv::Mat* dst) {
  try {
    cv::merge(ToMatVector(mats), *dst);
  } CVBIND_CATCH()
}

void Mat_MixChannels(Mats src, Mats dst, IntVector fromTo) {
  try {
    // Headers share the elements, so results land in the caller's matrices.
    auto in = ToMatVector(src);
    // mixChannels does not allocate its outputs, so the destination matrices must already have
    // their size and type.
    auto out = ToMatVector(dst);
    // The list holds pairs of source and destination channel, numbered on through the matrices of
    // each side. For one three-channel matrix, 0, 2, 1, 1, 2, 0 swaps the first and third
    // channels.
    cv::mixChannels(in, out, Copy(fromTo.val, fromTo.length));
  } CVBIND_CATCH()
}

// No scaling happens unless flags contain DFT_SCALE: a forward and inverse transform of 4 elements
// otherwise returns 4 times the input. A nonzeroRows of 0 means no row is skipped.
void Mat_Idft(cv::Mat* src, cv::Mat* dst, int flags, int nonzeroRows) {
  try {
    cv::idft(*src, *dst, flags, nonzeroRows);
  } CVBIND_CATCH()
}

void Mat_MulSpectrums(cv::Mat* a, cv::Mat* b, cv::Mat* c, int flags) {
  try {
    cv::mulSpectrums(*a, *b, *c, flags);
  } CVBIND_CATCH()
}

// Meant for symmetric matrices; Mat_EigenNonSymmetric takes the others. Eigenvalues come in
// descending order with their vectors as matching rows. A caught failure also returns false.
bool Mat_Eigen(cv::Mat* src, cv::Mat* eigenvalues, cv::Mat* eigenvectors) {
  try {
    return cv::eigen(*src, *eigenvalues, *eigenvectors);
  } CVBIND_CATCH(false)
}

void Mat_EigenNonSymmetric(cv::Mat* src, cv::Mat* eigenvalues, cv::Mat* eigenvectors) {
  try {
    cv::eigenNonSymmetric(*src, *eigenvalues, *eigenvectors);
  } CVBIND_CATCH()
}

// An empty mean is computed from the data and written back; a filled one is used as given. Vectors
// come before values here, the reverse of Mat_Eigen. The int maxComponents selects the overload
// that counts components, where 0 keeps them all, not the one taking a double for retained
// variance.
void Mat_PCACompute(cv::Mat* src, cv::Mat* mean, cv::Mat* eigenvectors, cv::Mat* eigenvalues, int maxComponents) {
  try {
    cv::PCACompute(*src, *mean, *eigenvectors, *eigenvalues, maxComponents);
  } CVBIND_CATCH()
}

void Mat_PCAProject(cv::Mat* data, cv::Mat* mean, cv::Mat* eigenvectors, cv::Mat* result) {
  try {
    cv::PCAProject(*data, *mean, *eigenvectors, *result);
  } CVBIND_CATCH()
}

// Undoes Mat_PCAProject when given the same mean and eigenvectors. If components were dropped, the
// result is an approximation of the data.
void Mat_PCABackProject(cv::Mat* data, cv::Mat* mean, cv::Mat* eigenvectors, cv::Mat* result) {
  try {
    cv::PCABackProject(*data, *mean, *eigenvectors, *result);
  } CVBIND_CATCH()
}

// Flag 0 leaves src unmodified and asks for u and vt too. w holds the singular values in
// descending order, and vt is already transposed, which is how SVBackSubst expects it.
void SVDecomp(cv::Mat* src, cv::Mat* w, cv::Mat* u, cv::Mat* vt) {
  try {
    cv::SVDecomp(*src, *w, *u, *vt, 0);
  } CVBIND_CATCH()
}

void SVBackSubst(cv::Mat* w, cv::Mat* u, cv::Mat* vt, cv::Mat* rhs, cv::Mat* dst) {
  try {
    cv::SVBackSubst(*w, *u, *vt, *rhs, *dst);
  } CVBIND_CATCH()
}

void SVD_Compute(cv::Mat* src, cv::Mat* w, cv::Mat* u, cv::Mat* vt) {
  try {
    cv::SVD::compute(*src, *w, *u, *vt, 0);
  } CVBIND_CATCH()
}

// False can mean a singular system or a caught failure.
bool Mat_Solve(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst, int flags) {
  try {
    return cv::solve(*src1, *src2, *dst, flags);
  } CVBIND_CATCH(false)
}

// Returns the number of real roots. Three coefficients imply a leading 1, four give it explicitly.
int Mat_SolveCubic(cv::Mat* coeffs, cv::Mat* roots) {
  try {
    return cv::solveCubic(*coeffs, *roots);
  } CVBIND_CATCH(0)
}

// Coefficients start at the constant term, so 2, -3, 1 has the roots 1 and 2, stored as complex
// pairs. The return value is the last iteration's largest change, not a root.
double Mat_SolvePoly(cv::Mat* coeffs, cv::Mat* roots, int maxIters) {
  try {
    return cv::solvePoly(*coeffs, *roots, maxIters);
  } CVBIND_CATCH(0)
}

// With LU a return of 0 means a singular matrix, and a caught failure returns 0 as well, so dst is
// usable only after a nonzero result.
double Mat_Invert(cv::Mat* src, cv::Mat* dst, int flags) {
  try {
    return cv::invert(*src, *dst, flags);
  } CVBIND_CATCH(0)
}

// K 0 gives distances for each pair of rows; a positive K keeps the K nearest and puts their row
// numbers in nidx. crosscheck needs K 1, update 0 and an empty mask.
void Mat_BatchDistance(cv::Mat* src1, cv::Mat* src2, cv::Mat* dist, int dtype, cv::Mat* nidx, int normType, int K,
                       cv::Mat* mask, int update, bool crosscheck) {
  try {
    cv::batchDistance(*src1, *src2, *dist, dtype, *nidx, normType, K, *mask, update, crosscheck);
  } CVBIND_CATCH()
}

// Expects one float sample per row and returns the sum of squared distances to the centres.
// bestLabels is also an input when flags ask for initial labels.
double KMeans(cv::Mat* data, int k, cv::Mat* bestLabels, cv::TermCriteria* criteria, int attempts, int flags,
              cv::Mat* centers) {
  try {
    return cv::kmeans(*data, k, *bestLabels, *criteria, attempts, flags, *centers);
  } CVBIND_CATCH(0)
}

double KMeansPoints(PointVector* pts, int k, cv::Mat* bestLabels, cv::TermCriteria* criteria, int attempts, int flags,
                    cv::Mat* centers) {
  try {
    Point2fVector points;
    // kmeans takes float samples, so the integer points are converted into a local vector first.
    copyPointVectorToPoint2fVector(pts, &points);
    return cv::kmeans(points, k, *bestLabels, *criteria, attempts, flags, *centers);
  } CVBIND_CATCH(0)
}

Scalar Mat_Mean(cv::Mat* m) {
  try {
    return FromCv(cv::mean(*m));
  } CVBIND_CATCH(Scalar{})
}

// Averages the elements whose mask is nonzero; if there are none, the result is 0.
Scalar Mat_MeanWithMask(cv::Mat* m, cv::Mat* mask) {
  try {
    return FromCv(cv::mean(*m, *mask));
  } CVBIND_CATCH(Scalar{})
}

Scalar Mat_Sum(cv::Mat* src) {
  try {
    return FromCv(cv::sum(*src));
  } CVBIND_CATCH(Scalar{})
}

Scalar Mat_Trace(cv::Mat* src) {
  try {
    return FromCv(cv::trace(*src));
  } CVBIND_CATCH(Scalar{})
}

// Accepts one channel; a multi-channel matrix is a failure and returns 0, the same as a matrix of
// zeros.
int Mat_CountNonZero(cv::Mat* src) {
  try {
    return cv::countNonZero(*src);
  } CVBIND_CATCH(0)
}

double Mat_Determinant(cv::Mat* m) {
  try {
    return cv::determinant(*m);
  } CVBIND_CATCH(0)
}

double Norm(cv::Mat* src1, int normType) {
  try {
    return cv::norm(*src1, normType);
  } CVBIND_CATCH(0)
}

double NormWithMats(cv::Mat* src1, cv::Mat* src2, int normType) {
  try {
    return cv::norm(*src1, *src2, normType);
  } CVBIND_CATCH(0)
}

// The peak is fixed at 255, so the result fits data in the range 0 to 255. A root mean square
// difference of 25.5 gives 20 dB.
double PSNR(cv::Mat* src1, cv::Mat* src2) {
  try {
    return cv::PSNR(*src1, *src2, 255);
  } CVBIND_CATCH(0)
}

// icovar is the inverse covariance, not the covariance. With an identity matrix the result is the
// Euclidean distance.
double Mat_Mahalanobis(cv::Mat* v1, cv::Mat* v2, cv::Mat* icovar) {
  try {
    return cv::Mahalanobis(*v1, *v2, *icovar);
  } CVBIND_CATCH(0)
}

// Default limits make this a test for NaN and infinity.
bool Mat_CheckRange(cv::Mat* m) {
  try {
    return cv::checkRange(*m);
  } CVBIND_CATCH(false)
}

// Returns the next size made of factors 2, 3 and 5: 7 gives 8 and 13 gives 15.
int Mat_GetOptimalDFTSize(int vecsize) {
  try {
    return cv::getOptimalDFTSize(vecsize);
  } CVBIND_CATCH(0)
}

// Maps a position outside the range to the one to read: for p -1 and len 5, replicate gives 0 and
// reflect-101 gives 1. A constant border gives -1.
int Mat_BorderInterpolate(int p, int len, int borderType) {
  try {
    return cv::borderInterpolate(p, len, borderType);
  } CVBIND_CATCH(0)
}

// The index arrays need room for one int per dimension, and at least two. Null skips an output.
void Mat_MinMaxIdx(cv::Mat* m, double* minVal, double* maxVal, int* minIdx, int* maxIdx) {
  try {
    cv::minMaxIdx(*m, minVal, maxVal, minIdx, maxIdx);
  } CVBIND_CATCH()
}

void Mat_MinMaxLocWithMask(cv::Mat* m, double* minVal, double* maxVal, Point* minLoc, Point* maxLoc, cv::Mat* mask) {
  try {
    cv::Point lo;
    cv::Point hi;
    // A null mask becomes an empty matrix, which the library takes as no mask. Copying the
    // handle's matrix here copies a header, not the elements.
    cv::minMaxLoc(*m, minVal, maxVal, &lo, &hi, mask ? *mask : cv::Mat());
    // The points go through locals because the library writes its own point type. Null outputs are
    // skipped.
    if (minLoc) *minLoc = FromCv(lo);
    if (maxLoc) *maxLoc = FromCv(hi);
  } CVBIND_CATCH()
}

void Mat_MinMaxLoc(cv::Mat* m, double* minVal, double* maxVal, Point* minLoc, Point* maxLoc) {
  Mat_MinMaxLocWithMask(m, minVal, maxVal, minLoc, maxLoc, nullptr);
}

}  // namespace cvbind::wrap
