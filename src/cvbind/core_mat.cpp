// Core wrapper family: construction, views, properties, element access and
// in-place operations.

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>

#include "cvbind/convert.h"
#include "cvbind/core.h"

namespace cvbind::wrap {
namespace {

std::vector<int> Sizes(IntVector sizes) { return Copy(sizes.val, sizes.length); }

// Bytes a matrix of these sizes and type needs; refuses negative sizes and a
// product that does not fit in size_t (it would wrap to a small number and let
// a short buffer pass for a huge matrix).
size_t BytesNeeded(const std::vector<int>& sizes, int type) {
  // The element size includes the channels, so CV_64FC4 starts at 32. A 3x2 CV_16U matrix gives 2
  // * 3 * 2 = 12.
  size_t n = CV_ELEM_SIZE(type);
  for (int s : sizes) {
    // Checked before the cast, which would turn -1 into the largest size_t.
    CV_Assert(s >= 0);
    // For 2^30 by 2^29 elements of 32 bytes the product is 2^64, which would wrap to 0 and fit in
    // an empty buffer. The check runs at each factor, so a later 0 cannot hide an earlier
    // overflow.
    if (__builtin_mul_overflow(n, static_cast<size_t>(s), &n))
      CV_Error(cv::Error::StsOutOfRange, "matrix size overflows");
  }
  return n;
}

// A header over the caller's buffer, which must hold the whole matrix: a
// shorter one would let every later operation read and write past its end.
cv::Mat* HeaderOver(const std::vector<int>& sizes, int type, ByteArray buf) {
  // The sign is tested first because a negative length cast to size_t would pass as a huge buffer.
  // Six bytes are refused for a 2x4 CV_8U matrix, which needs 8.
  if (buf.length < 0 || static_cast<size_t>(buf.length) < BytesNeeded(sizes, type)) {
    CV_Error(cv::Error::StsBadSize, "byte array shorter than the matrix");
  }
  // No step is given, so rows are taken as packed, which is what BytesNeeded counts. The elements
  // are neither copied nor owned: the buffer must outlive the matrix and each view of it.
  return new cv::Mat(static_cast<int>(sizes.size()), sizes.data(), type, buf.data);
}

// Where an element lives. Two or three indices; a position outside the matrix,
// or an element type wider than the matrix's elements, is refused.
template <class T>
uchar* ElementAt(cv::Mat* m, std::initializer_list<int> at) {
  const int n = static_cast<int>(at.size());
  // The width test counts the whole element with its channels, so a double is refused in a CV_8U
  // matrix. Two indices into a three-dimensional matrix are allowed and address position (x, y,
  // 0). The dims test comes first, so a matrix without dimensions stops before its element size is
  // asked for.
  CV_Assert(m->dims >= n && sizeof(T) <= m->elemSize());
  int i = 0;
  for (int index : at) {
    // Needed here because ptr checks its indices only in debug builds of the library.
    CV_Assert(index >= 0 && index < m->size[i]);
    ++i;
  }
  const int* idx = at.begin();
  return n == 2 ? m->ptr(idx[0], idx[1]) : m->ptr(idx[0], idx[1], idx[2]);
}

// memcpy: elements of a multi-channel or view matrix need not be aligned for T.
template <class T>
T Read(cv::Mat* m, std::initializer_list<int> at) {
  T value;
  std::memcpy(&value, ElementAt<T>(m, at), sizeof value);
  return value;
}

// Stores the bytes of T without converting them to the matrix's depth. Writing float 1 into a
// CV_32S matrix would read back as the integer 1065353216, so the caller must pick the writer that
// matches the type.
template <class T>
void Write(cv::Mat* m, std::initializer_list<int> at, T value) {
  std::memcpy(ElementAt<T>(m, at), &value, sizeof value);
}

}  // namespace

cv::Mat* Mat_New() {
  try {
    return new cv::Mat();
  } CVBIND_CATCH(nullptr)
}

// The elements start at zero, unlike in Mat_NewWithSizes, which leaves them unset.
cv::Mat* Mat_NewWithSize(int rows, int cols, int type) {
  try {
    return new cv::Mat(rows, cols, type, cv::Scalar(0));
  } CVBIND_CATCH(nullptr)
}

// The contents are undefined until written. Mat_NewWithSizesFromScalar gives a filled matrix.
cv::Mat* Mat_NewWithSizes(IntVector sizes, int type) {
  try {
    auto s = Sizes(sizes);
    return new cv::Mat(static_cast<int>(s.size()), s.data(), type);
  } CVBIND_CATCH(nullptr)
}

cv::Mat* Mat_NewFromScalar(Scalar s, int type) {
  try {
    return new cv::Mat(1, 1, type, ToCv(s));
  } CVBIND_CATCH(nullptr)
}

// The scalar supplies one value per channel: (7, 8, 9, 0) in a CV_8UC3 matrix makes each element
// (7, 8, 9).
cv::Mat* Mat_NewWithSizeFromScalar(Scalar s, int rows, int cols, int type) {
  try {
    return new cv::Mat(rows, cols, type, ToCv(s));
  } CVBIND_CATCH(nullptr)
}

// The matrix borrows buf, so a later change to the bytes shows in the elements.
cv::Mat* Mat_NewFromBytes(int rows, int cols, int type, ByteArray buf) {
  try {
    return HeaderOver({rows, cols}, type, buf);
  } CVBIND_CATCH(nullptr)
}

cv::Mat* Mat_NewWithSizesFromScalar(IntVector sizes, int type, Scalar s) {
  try {
    auto dims = Sizes(sizes);
    return new cv::Mat(static_cast<int>(dims.size()), dims.data(), type, ToCv(s));
  } CVBIND_CATCH(nullptr)
}

cv::Mat* Mat_NewWithSizesFromBytes(IntVector sizes, int type, ByteArray buf) {
  try {
    return HeaderOver(Sizes(sizes), type, buf);
  } CVBIND_CATCH(nullptr)
}

cv::Mat* Eye(int rows, int cols, int type) {
  try {
    return new cv::Mat(cv::Mat::eye(rows, cols, type));
  } CVBIND_CATCH(nullptr)
}

cv::Mat* Zeros(int rows, int cols, int type) {
  try {
    return new cv::Mat(cv::Mat::zeros(rows, cols, type));
  } CVBIND_CATCH(nullptr)
}

// For a multi-channel type the library sets the first channel to 1 and the rest to 0.
cv::Mat* Ones(int rows, int cols, int type) {
  try {
    return new cv::Mat(cv::Mat::ones(rows, cols, type));
  } CVBIND_CATCH(nullptr)
}

// Copies the elements, so the result is independent of m and has packed rows even if m is a
// region.
cv::Mat* Mat_Clone(cv::Mat* m) {
  try {
    return new cv::Mat(m->clone());
  } CVBIND_CATCH(nullptr)
}

// Frees the handle and drops its reference. Shared elements live on while another header counts
// them, and a borrowed buffer is left to its owner.
void Mat_Close(cv::Mat* m) { delete m; }

cv::Mat* Mat_FromPtr(cv::Mat* m, int rows, int cols, int type, int prow, int pcol) {
  try {
    CV_Assert(m->dims == 2 && prow >= 0 && prow < m->rows && pcol >= 0 && pcol < m->cols);
    // The byte offset of the start: in a packed 3x3 CV_8U matrix, row 1 and column 2 give 1 * 3 +
    // 2 = 5, leaving 4 bytes. A 1x4 view fits there and a 2x4 view does not.
    uchar* start = m->data + m->step[0] * prow + m->step[1] * pcol;
    // The view must end inside the source's memory.
    CV_Assert(BytesNeeded({rows, cols}, type) <= static_cast<size_t>(m->dataend - start));
    // The view has packed rows, so it can run on from one source row into the next. It holds no
    // reference to the source's memory, unlike Mat_Region or Mat_Row, so the source must outlive
    // it.
    return new cv::Mat(rows, cols, type, start);
  } CVBIND_CATCH(nullptr)
}

cv::Mat* Mat_Region(cv::Mat* m, Rect r) {
  try {
    return new cv::Mat(*m, ToCv(r));
  } CVBIND_CATCH(nullptr)
}

// No element moves. A cn or rows of 0 keeps the current value, and changing the row count needs
// continuous memory: a 3x3 single-channel matrix with cn 1 and rows 1 becomes 1x9.
cv::Mat* Mat_Reshape(cv::Mat* m, int cn, int rows) {
  try {
    return new cv::Mat(m->reshape(cn, rows));
  } CVBIND_CATCH(nullptr)
}

cv::Mat* Mat_Col(cv::Mat* m, int c) {
  try {
    return new cv::Mat(m->col(c));
  } CVBIND_CATCH(nullptr)
}

cv::Mat* Mat_Row(cv::Mat* m, int r) {
  try {
    return new cv::Mat(m->row(r));
  } CVBIND_CATCH(nullptr)
}

// endrow is excluded: 1 and 3 select rows 1 and 2. The result shares elements with m.
cv::Mat* Mat_rowRange(cv::Mat* m, int startrow, int endrow) {
  try {
    return new cv::Mat(m->rowRange(startrow, endrow));
  } CVBIND_CATCH(nullptr)
}

cv::Mat* Mat_colRange(cv::Mat* m, int startcol, int endcol) {
  try {
    return new cv::Mat(m->colRange(startcol, endcol));
  } CVBIND_CATCH(nullptr)
}

// The source depth picks the direction: floats become half precision and half precision becomes
// floats.
cv::Mat* Mat_ConvertFp16(cv::Mat* m) {
  try {
    // The unique_ptr frees the output if the conversion throws; release passes it to the caller on
    // success.
    auto out = std::make_unique<cv::Mat>();
    cv::convertFp16(*m, *out);
    return out.release();
  } CVBIND_CATCH(nullptr)
}

cv::Mat* Mat_Sqrt(cv::Mat* m) {
  try {
    auto out = std::make_unique<cv::Mat>();
    cv::sqrt(*m, *out);
    return out.release();
  } CVBIND_CATCH(nullptr)
}

// The matrix product, not the elementwise one of Mat_Multiply: 2x3 times 3x4 gives 2x4. Building
// the Mat evaluates the expression inside the try, so a size mismatch is caught here.
cv::Mat* Mat_MultiplyMatrix(cv::Mat* x, cv::Mat* y) {
  try {
    return new cv::Mat((*x) * (*y));
  } CVBIND_CATCH(nullptr)
}

cv::Mat* Mat_T(cv::Mat* m) {
  try {
    return new cv::Mat(m->t());
  } CVBIND_CATCH(nullptr)
}

bool Mat_Empty(cv::Mat* m) { return m->empty(); }
bool Mat_IsContinuous(cv::Mat* m) { return m->isContinuous(); }
// For more than two dimensions rows and cols are -1; Mat_Size then gives the real sizes.
int Mat_Rows(cv::Mat* m) { return m->rows; }
int Mat_Cols(cv::Mat* m) { return m->cols; }
int Mat_Channels(cv::Mat* m) { return m->channels(); }
int Mat_Type(cv::Mat* m) { return m->type(); }
// The step is the distance in bytes between row starts, gaps included: a 2-column region of a
// packed 3-column CV_8U matrix has step 3, not 2.
int Mat_Step(cv::Mat* m) { return static_cast<int>(m->step); }
// Counts elements, not channels: 3x4 CV_8UC3 gives 12.
int Mat_Total(cv::Mat* m) { return static_cast<int>(m->total()); }
// A matrix without dimensions has no element size.
int Mat_ElemSize(cv::Mat* m) { return m->dims == 0 ? 0 : static_cast<int>(m->elemSize()); }

ByteArray Mat_DataPtr(cv::Mat* m) {
  size_t bytes = 0;
  // A length the record cannot carry would be cut to a wrong one: no view then.
  if (__builtin_mul_overflow(m->total(), static_cast<size_t>(Mat_ElemSize(m)), &bytes) ||
      bytes > static_cast<size_t>(INT32_MAX))
    return {nullptr, 0};
  // Lends m's own memory without a copy, so the pointer must not be used once the elements are
  // freed or reallocated.
  return {reinterpret_cast<char*>(m->data), static_cast<int32_t>(bytes)};
}

// Gives one entry per dimension, rows first, so a 3x4 matrix yields 3, 4. The caller frees the
// record with IntVector_Close.
void Mat_Size(cv::Mat* m, IntVector* res) {
  try {
    *res = ToIntVector(std::vector<int>(m->size.p, m->size.p + m->dims));
  } CVBIND_CATCH()
}

// The result is a copy that later changes to m do not touch. The caller frees it with
// ByteArray_Release.
ByteArray Mat_ToBytes(cv::Mat* m) {
  ByteArray view = Mat_DataPtr(m);
  return toByteArray(view.data, view.length);
}

// One reader and one writer per element type and index count.
#define CVBIND_ELEMENT_ACCESS(Name, T)                                       \
  T Mat_Get##Name(cv::Mat* m, int row, int col) {                            \
    try {                                                                    \
      return Read<T>(m, {row, col});                                         \
    } CVBIND_CATCH(T{})                                                      \
  }                                                                          \
  T Mat_Get##Name##3(cv::Mat* m, int x, int y, int z) {                      \
    try {                                                                    \
      return Read<T>(m, {x, y, z});                                          \
    } CVBIND_CATCH(T{})                                                      \
  }                                                                          \
  void Mat_Set##Name(cv::Mat* m, int row, int col, T val) {                  \
    try {                                                                    \
      Write<T>(m, {row, col}, val);                                          \
    } CVBIND_CATCH()                                                         \
  }                                                                          \
  void Mat_Set##Name##3(cv::Mat* m, int x, int y, int z, T val) {            \
    try {                                                                    \
      Write<T>(m, {x, y, z}, val);                                           \
    } CVBIND_CATCH()                                                         \
  }

// Each line defines four functions, here Mat_GetUChar, Mat_GetUChar3, Mat_SetUChar and
// Mat_SetUChar3. A refused read returns 0, which looks like a stored 0, so the reported failure is
// what tells them apart.
CVBIND_ELEMENT_ACCESS(UChar, uint8_t)
CVBIND_ELEMENT_ACCESS(SChar, int8_t)
CVBIND_ELEMENT_ACCESS(Short, int16_t)
CVBIND_ELEMENT_ACCESS(Int, int32_t)
CVBIND_ELEMENT_ACCESS(Float, float)
CVBIND_ELEMENT_ACCESS(Double, double)
#undef CVBIND_ELEMENT_ACCESS

void Mat_SetTo(cv::Mat* m, Scalar value) {
  try {
    // Each channel takes its own scalar value, clamped to the matrix's depth.
    m->setTo(ToCv(value));
  } CVBIND_CATCH()
}

// The four in-place scalar operations, for one value type: add and subtract
// the scalar (v, 0, 0, 0), multiply and divide every channel.
#define CVBIND_SCALAR_ARITHMETIC(Name, T)            \
  void Mat_Add##Name(cv::Mat* m, T val) {            \
    try {                                            \
      cv::add(*m, cv::Scalar(val), *m);              \
    } CVBIND_CATCH()                                 \
  }                                                  \
  void Mat_Subtract##Name(cv::Mat* m, T val) {       \
    try {                                            \
      cv::subtract(*m, cv::Scalar(val), *m);         \
    } CVBIND_CATCH()                                 \
  }                                                  \
  void Mat_Multiply##Name(cv::Mat* m, T val) {       \
    try {                                            \
      m->convertTo(*m, -1, val);                     \
    } CVBIND_CATCH()                                 \
  }                                                  \
  void Mat_Divide##Name(cv::Mat* m, T val) {         \
    try {                                            \
      m->convertTo(*m, -1, 1.0 / val);               \
    } CVBIND_CATCH()                                 \
  }

// Results go back into m with its type kept, so views on the same memory see them. Division
// multiplies by the reciprocal and rounds: 10 / 4 in a CV_8U matrix is 10 * 0.25 = 2.5, stored as
// 2.
CVBIND_SCALAR_ARITHMETIC(UChar, uint8_t)
CVBIND_SCALAR_ARITHMETIC(Float, float)
#undef CVBIND_SCALAR_ARITHMETIC

void Mat_PatchNaNs(cv::Mat* m) {
  try {
    // NaN elements become 0, the library's default; infinities stay.
    cv::patchNaNs(*m);
  } CVBIND_CATCH()
}

// m must be square. With lowerToUpper true the lower half is copied up: rows (1, 2) and (3, 4)
// become (1, 3) and (3, 4), and with false (1, 2) and (2, 4).
void Mat_CompleteSymm(cv::Mat* m, bool lowerToUpper) {
  try {
    cv::completeSymm(*m, lowerToUpper);
  } CVBIND_CATCH()
}

// Elements off the diagonal are set to 0, so the old contents are lost.
void Mat_SetIdentity(cv::Mat* m, double s) {
  try {
    cv::setIdentity(*m, cv::Scalar(s));
  } CVBIND_CATCH()
}

// The inverse is finished in a temporary before m is overwritten. A singular matrix becomes zeros
// with no signal to the caller; Mat_Invert returns a value that tells.
void Mat_Inv(cv::Mat* m) {
  try {
    // Written into m's own memory, which may be a view or the caller's bytes.
    cv::Mat(m->inv()).copyTo(*m);
  } CVBIND_CATCH()
}

}  // namespace cvbind::wrap
