// Image-processing wrapper family: filtering, morphology, thresholds and
// segmentation, histograms, frequency-domain helpers and running averages.

#include <cfloat>

#include "cvbind/convert.h"
#include "cvbind/imgproc.h"

namespace cvbind::wrap {
namespace {

// Values the wrappers supply themselves.
constexpr int kBorderDefault = cv::BORDER_REFLECT_101;  // 4: the library's default border
constexpr int kBorderConstant = cv::BORDER_CONSTANT;    // 0
// A negative anchor means the kernel's middle: (2, 2) for a 5 × 5 kernel.
const cv::Point kCentreAnchor(-1, -1);

}  // namespace

// Cannot run in place: dst must not share its data with src. A d of zero or less makes the library
// derive the diameter from sigmaSpace.
void BilateralFilter(cv::Mat* src, cv::Mat* dst, int d, double sigmaColor, double sigmaSpace) {
  try {
    cv::bilateralFilter(*src, *dst, d, sigmaColor, sigmaSpace, kBorderDefault);
  } CVBIND_CATCH()
}

void Blur(cv::Mat* src, cv::Mat* dst, Size ksize) {
  try {
    cv::blur(*src, *dst, ToCv(ksize), kCentreAnchor, kBorderDefault);
  } CVBIND_CATCH()
}

void BoxFilter(cv::Mat* src, cv::Mat* dst, int ddepth, Size ksize) {
  try {
    // The true flag divides each sum by the box area, so the result is a mean. A ddepth of -1
    // keeps the source depth.
    cv::boxFilter(*src, *dst, ddepth, ToCv(ksize), kCentreAnchor, true, kBorderDefault);
  } CVBIND_CATCH()
}

// Averages the squares of the pixels. Squares outgrow small types, so a negative ddepth selects a
// floating-point result here rather than the source depth.
void SqBoxFilter(cv::Mat* src, cv::Mat* dst, int ddepth, Size ksize) {
  try {
    cv::sqrBoxFilter(*src, *dst, ddepth, ToCv(ksize), kCentreAnchor, true, kBorderDefault);
  } CVBIND_CATCH()
}

// Kernel sides must be odd, or zero to be derived from the sigmas. A sigmaY of 0 takes the value
// of sigmaX.
void GaussianBlur(cv::Mat* src, cv::Mat* dst, Size ksize, double sigmaX, double sigmaY, int borderType) {
  try {
    cv::GaussianBlur(*src, *dst, ToCv(ksize), sigmaX, sigmaY, borderType);
  } CVBIND_CATCH()
}

// Gives a ksize × 1 column whose weights sum to 1, usable as either kernel of SepFilter2D. The
// caller owns the matrix.
cv::Mat* GetGaussianKernel(int ksize, double sigma, int ktype) {
  try {
    return NewHandle(cv::getGaussianKernel(ksize, sigma, ktype));
  } CVBIND_CATCH(nullptr)
}

// ksize must be odd.
void MedianBlur(cv::Mat* src, cv::Mat* dst, int ksize) {
  try {
    cv::medianBlur(*src, *dst, ksize);
  } CVBIND_CATCH()
}

void Laplacian(cv::Mat* src, cv::Mat* dst, int dDepth, int kSize, double scale, double delta, int borderType) {
  try {
    cv::Laplacian(*src, *dst, dDepth, kSize, scale, delta, borderType);
  } CVBIND_CATCH()
}

// The kernel is a fixed 3 × 3 first derivative, so exactly one of dx and dy must be 1 and the
// other 0.
void Scharr(cv::Mat* src, cv::Mat* dst, int dDepth, int dx, int dy, double scale, double delta, int borderType) {
  try {
    cv::Scharr(*src, *dst, dDepth, dx, dy, scale, delta, borderType);
  } CVBIND_CATCH()
}

void Sobel(cv::Mat* src, cv::Mat* dst, int ddepth, int dx, int dy, int ksize, double scale, double delta,
           int borderType) {
  try {
    cv::Sobel(*src, *dst, ddepth, dx, dy, ksize, scale, delta, borderType);
  } CVBIND_CATCH()
}

// Narrower than Sobel: it takes 8-bit single-channel input and a ksize of 3, and gives both
// derivatives as 16-bit signed values in one pass.
void SpatialGradient(cv::Mat* src, cv::Mat* dx, cv::Mat* dy, int ksize, int borderType) {
  try {
    cv::spatialGradient(*src, *dx, *dy, ksize, borderType);
  } CVBIND_CATCH()
}

// Computes correlation: the kernel is not flipped. For a true convolution the caller flips it and
// moves the anchor to match.
void Filter2D(cv::Mat* src, cv::Mat* dst, int ddepth, cv::Mat* kernel, Point anchor, double delta, int borderType) {
  try {
    cv::filter2D(*src, *dst, ddepth, *kernel, ToCv(anchor), delta, borderType);
  } CVBIND_CATCH()
}

// kernelX runs along the rows first, then kernelY along the columns of that result; delta is added
// at the end.
void SepFilter2D(cv::Mat* src, cv::Mat* dst, int ddepth, cv::Mat* kernelX, cv::Mat* kernelY, Point anchor,
                 double delta, int borderType) {
  try {
    cv::sepFilter2D(*src, *dst, ddepth, *kernelX, *kernelY, ToCv(anchor), delta, borderType);
  } CVBIND_CATCH()
}

void Canny(cv::Mat* src, cv::Mat* edges, double t1, double t2) {
  try {
    // 3 is the Sobel aperture. false measures gradient strength as |dx| + |dy|, so dx 3 and dy 4
    // count as 7, not 5; thresholds must be chosen on that scale.
    cv::Canny(*src, *edges, t1, t2, 3, false);
  } CVBIND_CATCH()
}

// corners is both input and output: it must already hold floating-point estimates, which are
// refined in place. winSize is half the search window, so {5, 5} searches 11 × 11 pixels.
void CornerSubPix(cv::Mat* img, cv::Mat* corners, Size winSize, Size zeroZone, cv::TermCriteria* criteria) {
  try {
    cv::cornerSubPix(*img, *corners, ToCv(winSize), ToCv(zeroZone), *criteria);
  } CVBIND_CATCH()
}

void GoodFeaturesToTrack(cv::Mat* img, cv::Mat* corners, int maxCorners, double quality, double minDist) {
  try {
    // No mask, a neighbourhood of 3, and the minimum-eigenvalue score; 0.04 is the Harris
    // constant, idle while the flag before it is false. quality is relative to the best corner:
    // with a best score of 200 and quality 0.1, scores below 20 are dropped.
    cv::goodFeaturesToTrack(*img, *corners, maxCorners, quality, minDist, cv::noArray(), 3, false, 0.04);
  } CVBIND_CATCH()
}

// An empty dstsize halves each side, rounding up: 5 becomes 3. Another size must stay close to
// half.
void PyrDown(cv::Mat* src, cv::Mat* dst, Size dstsize, int borderType) {
  try {
    cv::pyrDown(*src, *dst, ToCv(dstsize), borderType);
  } CVBIND_CATCH()
}

void PyrUp(cv::Mat* src, cv::Mat* dst, Size dstsize, int borderType) {
  try {
    cv::pyrUp(*src, *dst, ToCv(dstsize), borderType);
  } CVBIND_CATCH()
}

// The library recognises DBL_MAX as a marker, not a pixel value: with a constant border, outside
// pixels then never win the maximum of a dilation or the minimum of an erosion. An ordinary value
// such as 0 would make erosion eat inwards from the image edge.
Scalar MorphologyDefaultBorderValue() { return Scalar{DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX}; }

void DilateWithParams(cv::Mat* src, cv::Mat* dst, cv::Mat* kernel, Point anchor, int iterations, int borderType,
                      Scalar borderValue) {
  try {
    cv::dilate(*src, *dst, *kernel, ToCv(anchor), iterations, borderType, ToCv(borderValue));
  } CVBIND_CATCH()
}

void Dilate(cv::Mat* src, cv::Mat* dst, cv::Mat* kernel) {
  DilateWithParams(src, dst, kernel, {-1, -1}, 1, kBorderConstant, MorphologyDefaultBorderValue());
}

void ErodeWithParamsAndBorderValue(cv::Mat* src, cv::Mat* dst, cv::Mat* kernel, Point anchor, int iterations,
                                   int borderType, Scalar borderValue) {
  try {
    cv::erode(*src, *dst, *kernel, ToCv(anchor), iterations, borderType, ToCv(borderValue));
  } CVBIND_CATCH()
}

void ErodeWithParams(cv::Mat* src, cv::Mat* dst, cv::Mat* kernel, Point anchor, int iterations, int borderType) {
  ErodeWithParamsAndBorderValue(src, dst, kernel, anchor, iterations, borderType, MorphologyDefaultBorderValue());
}

void Erode(cv::Mat* src, cv::Mat* dst, cv::Mat* kernel) { ErodeWithParams(src, dst, kernel, {-1, -1}, 1, kBorderConstant); }

// iterations repeats each step, not the whole operation: an opening with 2 erodes twice, then
// dilates twice.
void MorphologyExWithParams(cv::Mat* src, cv::Mat* dst, int op, cv::Mat* kernel, Point anchor, int iterations,
                            int borderType) {
  try {
    cv::morphologyEx(*src, *dst, op, *kernel, ToCv(anchor), iterations, borderType,
                     ToCv(MorphologyDefaultBorderValue()));
  } CVBIND_CATCH()
}

void MorphologyEx(cv::Mat* src, cv::Mat* dst, int op, cv::Mat* kernel) {
  MorphologyExWithParams(src, dst, op, kernel, {-1, -1}, 1, kBorderConstant);
}

cv::Mat* GetStructuringElement(int shape, Size ksize) {
  try {
    return NewHandle(cv::getStructuringElement(shape, ToCv(ksize), kCentreAnchor));
  } CVBIND_CATCH(nullptr)
}

// Returns the threshold actually used. With the Otsu or triangle flag, thresh is ignored and the
// computed value comes back. 0 is also the failure value, so it proves nothing alone.
double Threshold(cv::Mat* src, cv::Mat* dst, double thresh, double maxvalue, int typ) {
  try {
    return cv::threshold(*src, *dst, thresh, maxvalue, typ);
  } CVBIND_CATCH(0)
}

// c is subtracted from the neighbourhood's mean: with a mean of 120 and c 5, a pixel of 116
// passes. blockSize must be odd and above 1.
void AdaptiveThreshold(cv::Mat* src, cv::Mat* dst, double maxValue, int adaptiveTyp, int typ, int blockSize,
                       double c) {
  try {
    cv::adaptiveThreshold(*src, *dst, maxValue, adaptiveTyp, typ, blockSize, c);
  } CVBIND_CATCH()
}

// Each pixel of dst gets its distance to the nearest zero pixel of src, and labels tells which
// zero pixel or zero region that was, by labelType.
void DistanceTransform(cv::Mat* src, cv::Mat* dst, cv::Mat* labels, int distanceType, int maskSize, int labelType) {
  try {
    cv::distanceTransform(*src, *dst, *labels, distanceType, maskSize, labelType);
  } CVBIND_CATCH()
}

// The count includes the background, label 0: an image with one blob gives 2. A real result is
// thus at least 1, and 0 means failure.
int ConnectedComponents(cv::Mat* src, cv::Mat* dst, int connectivity, int ltype, int ccltype) {
  try {
    return cv::connectedComponents(*src, *dst, connectivity, ltype, ccltype);
  } CVBIND_CATCH(0)
}

// stats and centroids have one row per label, so row 0 describes the background and loops over
// objects start at 1.
int ConnectedComponentsWithStats(cv::Mat* src, cv::Mat* labels, cv::Mat* stats, cv::Mat* centroids,
                                 int connectivity, int ltype, int ccltype) {
  try {
    return cv::connectedComponentsWithStats(*src, *labels, *stats, *centroids, connectivity, ltype, ccltype);
  } CVBIND_CATCH(0)
}

// markers is input and output: positive seeds grow into the zero, undecided pixels, and boundaries
// become -1. It must be 32-bit signed.
void Watershed(cv::Mat* image, cv::Mat* markers) {
  try {
    cv::watershed(*image, *markers);
  } CVBIND_CATCH()
}

// mask and both models are updated in place. Passing the same three again continues the
// segmentation; rect matters just when mode initialises from it.
void GrabCut(cv::Mat* img, cv::Mat* mask, Rect rect, cv::Mat* bgdModel, cv::Mat* fgdModel, int iterCount,
             int mode) {
  try {
    cv::grabCut(*img, *mask, ToCv(rect), *bgdModel, *fgdModel, iterCount, mode);
  } CVBIND_CATCH()
}

// Each output has one extra row and column of zeros at the top and left: a 4 × 4 source gives 5 ×
// 5. The -1 depths let the library choose types wide enough for the sums.
void Integral(cv::Mat* src, cv::Mat* sum, cv::Mat* sqsum, cv::Mat* tilted) {
  try {
    cv::integral(*src, *sum, *sqsum, *tilted, -1, -1);
  } CVBIND_CATCH()
}

void EqualizeHist(cv::Mat* src, cv::Mat* dst) {
  try {
    cv::equalizeHist(*src, *dst);
  } CVBIND_CATCH()
}

// chans, sz and rng are parallel: each channel has one bin count and two range values, low and
// exclusive high, so two channels need four floats. acc true adds to the counts already in hist
// instead of clearing them.
void CalcHist(Mats mats, IntVector chans, cv::Mat* mask, cv::Mat* hist, IntVector sz, FloatVector rng, bool acc) {
  try {
    cv::calcHist(ToMatVector(mats), Copy(chans.val, chans.length), *mask, *hist, Copy(sz.val, sz.length),
                 Copy(rng.val, rng.length), acc);
  } CVBIND_CATCH()
}

void CalcBackProject(Mats mats, IntVector chans, cv::Mat* hist, cv::Mat* backProject, FloatVector rng, bool uniform) {
  try {
    // The list form reads the ranges as uniform bins and has no such flag; the
    // flag must not become the scale, which would zero the whole projection.
    static_cast<void>(uniform);
    cv::calcBackProject(ToMatVector(mats), Copy(chans.val, chans.length), *hist, *backProject,
                        Copy(rng.val, rng.length), 1.0);
  } CVBIND_CATCH()
}

// The method decides the direction: for correlation and intersection a higher value means more
// alike, for the distance measures a lower one.
double CompareHist(cv::Mat* hist1, cv::Mat* hist2, int method) {
  try {
    return cv::compareHist(*hist1, *hist2, method);
  } CVBIND_CATCH(0)
}

// Each signature row is a weight followed by that point's coordinates, in 32-bit floats.
float EMD(cv::Mat* sig1, cv::Mat* sig2, int distType) {
  try {
    return cv::EMD(*sig1, *sig2, distType);
  } CVBIND_CATCH(0)
}

// result has one value per template position: an image 100 wide and a template 20 wide give 81
// columns. The best match is the minimum for the squared-difference methods and the maximum for
// the others.
void MatchTemplate(cv::Mat* image, cv::Mat* templ, cv::Mat* result, int method, cv::Mat* mask) {
  try {
    cv::matchTemplate(*image, *templ, *result, method, *mask);
  } CVBIND_CATCH()
}

// Both inputs must be single-channel floating-point matrices of one size. The shift is found in
// doubles and narrowed to float.
Point2f PhaseCorrelate(cv::Mat* src1, cv::Mat* src2, cv::Mat* window, double* response) {
  try {
    const cv::Point2d shift = cv::phaseCorrelate(*src1, *src2, *window, response);
    return {static_cast<float>(shift.x), static_cast<float>(shift.y)};
  } CVBIND_CATCH(Point2f{})
}

void CreateHanningWindow(cv::Mat* dst, Size size, int typ) {
  try {
    cv::createHanningWindow(*dst, ToCv(size), typ);
  } CVBIND_CATCH()
}

// dst is a running total, so it must already exist with the size of src and a floating-point type.
// Pixels where mask is zero keep their total.
void Mat_AccumulateWithMask(cv::Mat* src, cv::Mat* dst, cv::Mat* mask) {
  try {
    cv::accumulate(*src, *dst, *mask);
  } CVBIND_CATCH()
}

void Mat_AccumulateSquareWithMask(cv::Mat* src, cv::Mat* dst, cv::Mat* mask) {
  try {
    cv::accumulateSquare(*src, *dst, *mask);
  } CVBIND_CATCH()
}

void Mat_AccumulateProductWithMask(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst, cv::Mat* mask) {
  try {
    cv::accumulateProduct(*src1, *src2, *dst, *mask);
  } CVBIND_CATCH()
}

// dst becomes (1 - alpha) · dst + alpha · src: with dst 10, src 20 and alpha 0.25 it becomes 12.5.
// A larger alpha forgets old frames sooner.
void Mat_AccumulatedWeightedWithMask(cv::Mat* src, cv::Mat* dst, double alpha, cv::Mat* mask) {
  try {
    cv::accumulateWeighted(*src, *dst, alpha, *mask);
  } CVBIND_CATCH()
}

// The unmasked forms pass an empty mask: every element.
void Mat_Accumulate(cv::Mat* src, cv::Mat* dst) {
  cv::Mat none;
  Mat_AccumulateWithMask(src, dst, &none);
}

void Mat_AccumulateSquare(cv::Mat* src, cv::Mat* dst) {
  cv::Mat none;
  Mat_AccumulateSquareWithMask(src, dst, &none);
}

void Mat_AccumulateProduct(cv::Mat* src1, cv::Mat* src2, cv::Mat* dst) {
  cv::Mat none;
  Mat_AccumulateProductWithMask(src1, src2, dst, &none);
}

void Mat_AccumulatedWeighted(cv::Mat* src, cv::Mat* dst, double alpha) {
  cv::Mat none;
  Mat_AccumulatedWeightedWithMask(src, dst, alpha, &none);
}

}  // namespace cvbind::wrap
