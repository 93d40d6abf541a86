// The binding's matrix value: each operation calls one wrapper.

#include "cvbind/mat.h"

#include <cstring>
#include <limits>

#include "cvbind/core.h"
#include "cvbind/imgproc.h"

namespace cvbind {
namespace {

// Leaves mBorrowed and mOwner empty, as the library allocates the elements itself. A null p is
// passed through, giving a Mat that looks like a closed one.
Mat Owning(cv::Mat* p) {
  Mat m;
  m.mMat = p;
  return m;
}

}  // namespace

// The library matrix goes first, while the bytes it may point to are still held; only then is the
// owner dropped. Just this value is reset: other copies keep a dangling mMat and must not be used
// or closed, and their mOwner still holds the bytes.
Error Mat::Close() {
  wrap::Mat_Close(mMat);
  mMat = nullptr;
  mBorrowed = {};
  mOwner.reset();
  return std::nullopt;
}

int Mat::Rows() const { return wrap::Mat_Rows(mMat); }
int Mat::Cols() const { return wrap::Mat_Cols(mMat); }
int Mat::Channels() const { return wrap::Mat_Channels(mMat); }
int Mat::Type() const { return wrap::Mat_Type(mMat); }
int Mat::Step() const { return wrap::Mat_Step(mMat); }
int Mat::Total() const { return wrap::Mat_Total(mMat); }
int Mat::ElemSize() const { return wrap::Mat_ElemSize(mMat); }
bool Mat::Empty() const { return wrap::Mat_Empty(mMat); }
bool Mat::IsContinuous() const { return wrap::Mat_IsContinuous(mMat); }

std::vector<uint8_t> Mat::ToBytes() const {
  auto bytes = DataPtrUint8();
  return {bytes.begin(), bytes.end()};
}

// The view is writable although the method is const, and it is valid only until the matrix is
// closed or reallocated by a call that writes to it.
std::span<uint8_t> Mat::DataPtrUint8() const {
  ByteArray b = wrap::Mat_DataPtr(mMat);
  // A negative length cast to size_t would become a huge span, so it is turned into an empty one
  // here.
  if (b.data == nullptr || b.length <= 0) return {};
  return {reinterpret_cast<uint8_t*>(b.data), static_cast<size_t>(b.length)};
}

void Mat::SetTo(Scalar s) { wrap::Mat_SetTo(mMat, s); }
void Mat::ConvertTo(Mat* dst, int type) const { wrap::Mat_ConvertTo(mMat, dst->mMat, type); }
void Mat::CopyToWithMask(Mat* dst, Mat mask) const { wrap::Mat_CopyToWithMask(mMat, dst->mMat, mask.mMat); }
void Mat::AddFloat(float v) { wrap::Mat_AddFloat(mMat, v); }
void Mat::SubtractFloat(float v) { wrap::Mat_SubtractFloat(mMat, v); }
void Mat::MultiplyFloat(float v) { wrap::Mat_MultiplyFloat(mMat, v); }
void Mat::DivideFloat(float v) { wrap::Mat_DivideFloat(mMat, v); }
void Mat::PatchNaNs() { wrap::Mat_PatchNaNs(mMat); }
void Mat::Inv() { wrap::Mat_Inv(mMat); }

Mat NewMat() { return Owning(wrap::Mat_New()); }
Mat NewMatWithSize(int rows, int cols, int type) { return Owning(wrap::Mat_NewWithSize(rows, cols, type)); }
Mat Zeros(int rows, int cols, int type) { return Owning(wrap::Zeros(rows, cols, type)); }

std::pair<Mat, Error> NewMatFromBytes(int rows, int cols, int type, std::span<uint8_t> data,
                                      std::shared_ptr<const void> owner) {
  if (data.empty()) return {Mat{}, "empty byte array"};
  // ByteArray carries a 32-bit length; 2147483648 bytes would wrap to a negative number in the
  // cast below.
  if (data.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return {Mat{}, "byte array too large"};
  ByteArray buf{reinterpret_cast<char*>(data.data()), static_cast<int32_t>(data.size())};
  // The wrapper refuses bytes that do not hold rows × cols elements of the type.
  cv::Mat* p = wrap::Mat_NewFromBytes(rows, cols, type, buf);
  if (p == nullptr) return {Mat{}, "byte array does not hold the matrix"};
  // The span and owner travel with the handle, so each copy of the Mat prolongs the life of owned
  // bytes. Without an owner the caller alone keeps them alive.
  return {Mat{p, data, std::move(owner)}, std::nullopt};
}

void Subtract(Mat a, Mat b, Mat* dst) { wrap::Mat_Subtract(a.mMat, b.mMat, dst->mMat); }
void Multiply(Mat a, Mat b, Mat* dst) { wrap::Mat_Multiply(a.mMat, b.mMat, dst->mMat); }
void BitwiseAnd(Mat a, Mat b, Mat* dst) { wrap::Mat_BitwiseAnd(a.mMat, b.mMat, dst->mMat); }
void Compare(Mat a, Mat b, Mat* dst, int op) { wrap::Mat_Compare(a.mMat, b.mMat, dst->mMat, op); }
void InRangeWithScalar(Mat src, Scalar lo, Scalar hi, Mat* dst) {
  wrap::Mat_InRangeWithScalar(src.mMat, lo, hi, dst->mMat);
}

std::pair<float, float> MinMaxIdx(Mat src) {
  double lo = 0;
  double hi = 0;
  // The null arguments skip the positions of the extremes. If the call fails without writing, the
  // zeros set above are returned.
  wrap::Mat_MinMaxIdx(src.mMat, &lo, &hi, nullptr, nullptr);
  // Floats hold integers exactly only up to 2^24, so 16777217 comes back as 16777216.
  return {static_cast<float>(lo), static_cast<float>(hi)};
}

std::vector<Mat> Split(Mat src) {
  Mats mats{nullptr, 0};
  wrap::Mat_Split(src.mMat, &mats);
  // Frees the array of handles on every way out; the matrices are the caller's.
  std::unique_ptr<Mats, void (*)(Mats*)> release(&mats, [](Mats* m) { wrap::Mats_Close(*m); });
  // The guard above is already in place, so the handle array is freed even if growing this vector
  // throws.
  std::vector<Mat> out;
  out.reserve(static_cast<size_t>(mats.length));
  for (int i = 0; i < mats.length; ++i) out.push_back(Owning(wrap::Mats_get(mats, i)));
  return out;
}

// The handle array lives only for the call, and the listed matrices stay the caller's to close.
void Merge(const std::vector<Mat>& list, Mat* dst) {
  std::vector<cv::Mat*> handles;
  handles.reserve(list.size());
  for (const auto& m : list) handles.push_back(m.mMat);
  wrap::Mat_Merge(Mats{handles.data(), static_cast<int32_t>(handles.size())}, dst->mMat);
}

void CvtColor(Mat src, Mat* dst, int code) { wrap::CvtColor(src.mMat, dst->mMat, code); }

}  // namespace cvbind
