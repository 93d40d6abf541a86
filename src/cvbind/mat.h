#pragma once
// The binding's matrix value over the wrapper layer.
//
// A Mat is a small value that callers copy freely: every copy names the same
// library matrix, and the owner closes exactly one of them. Operations that
// only read a matrix take it by value; those that write one take the caller's
// Mat by pointer. An output matrix always exists before the call; the library
// gives it the size and type of the result and reallocates its memory only
// when these change, so work matrices kept for a whole stream stop allocating
// after the first frame.
//
// Failures: the operations assume the library's preconditions (equal sizes and
// types of operands, 8-bit masks of the source's size, a non-zero divisor,
// ...). A broken one is reported on standard error by the wrapper and leaves
// the output as it was; nothing is thrown.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cvbind/records.h"

namespace cvbind {

// A plain text error; nullopt means none.
using Error = std::optional<std::string>;

// Matrix type codes: depth + 8 × (channels − 1).
inline constexpr int kMatTypeCV8U = 0;
inline constexpr int kMatTypeCV16U = 2;
inline constexpr int kMatTypeCV32F = 5;
inline constexpr int kMatTypeCV8UC3 = 16;
inline constexpr int kMatTypeCV32FC3 = 21;

// Comparison codes of Compare.
inline constexpr int kCompareGE = 2;
inline constexpr int kCompareLT = 3;

// Colour conversion codes of CvtColor.
inline constexpr int kColorYUV2RGBI420 = 100;
inline constexpr int kColorRGB2YUVI420 = 127;

struct Mat {
  // The library matrix; null once closed or when NewMatFromBytes failed.
  cv::Mat* mMat = nullptr;
  // The bytes the matrix borrows (NewMatFromBytes only; empty otherwise).
  std::span<uint8_t> mBorrowed;
  // Keeps mBorrowed alive where the caller handed its bytes over; may be null.
  std::shared_ptr<const void> mOwner;

  // Releases the library matrix; the value becomes {null, empty}. Safe to
  // repeat. Never frees borrowed bytes.
  Error Close();

  int Rows() const;
  int Cols() const;
  int Channels() const;
  int Type() const;
  int Step() const;
  int Total() const;
  int ElemSize() const;
  bool Empty() const;
  bool IsContinuous() const;
  // A copy of the element bytes from the first element on (continuous matrices).
  std::vector<uint8_t> ToBytes() const;
  // The element memory itself, no copy.
  std::span<uint8_t> DataPtrUint8() const;

  void SetTo(Scalar s);
  // dst = the elements converted to type, scale 1, offset 0.
  void ConvertTo(Mat* dst, int type) const;
  // Copies the elements where mask is non-zero; the rest of dst is unchanged.
  void CopyToWithMask(Mat* dst, Mat mask) const;
  // In place with the scalar (v, 0, 0, 0): a multi-channel matrix changes in
  // its first channel only.
  void AddFloat(float v);
  void SubtractFloat(float v);
  // In place, every channel.
  void MultiplyFloat(float v);
  void DivideFloat(float v);
  void PatchNaNs();
  // Inverts the matrix in place (square, non-singular).
  void Inv();
};

Mat NewMat();
// rows × cols of the type, every element 0.
Mat NewMatWithSize(int rows, int cols, int type);
Mat Zeros(int rows, int cols, int type);
// A matrix whose elements are data's bytes (no copy): the matrix sees later
// changes of the bytes and writes into them. data must hold at least
// rows × cols × element size bytes and outlive the matrix; owner, if given,
// is kept by the Mat to that end. Empty data: error "empty byte array" and a
// null handle; data too short for the matrix: error "byte array does not hold
// the matrix" and a null handle.
std::pair<Mat, Error> NewMatFromBytes(int rows, int cols, int type, std::span<uint8_t> data,
                                      std::shared_ptr<const void> owner = nullptr);

void Subtract(Mat a, Mat b, Mat* dst);
// Scale 1.
void Multiply(Mat a, Mat b, Mat* dst);
void BitwiseAnd(Mat a, Mat b, Mat* dst);
// dst (8-bit) = 255 where a op b holds, else 0.
void Compare(Mat a, Mat b, Mat* dst, int op);
// dst (8-bit, one channel) = 255 where lo <= src <= hi in every channel.
void InRangeWithScalar(Mat src, Scalar lo, Scalar hi, Mat* dst);
// The smallest and the largest element, narrowed to 32-bit floats.
std::pair<float, float> MinMaxIdx(Mat src);
// One new one-channel matrix per channel, in channel order; the caller closes each.
std::vector<Mat> Split(Mat src);
// dst = the listed matrices joined as channels, in list order.
void Merge(const std::vector<Mat>& list, Mat* dst);
void CvtColor(Mat src, Mat* dst, int code);

}  // namespace cvbind
