// Core wrapper family: array records and their release functions, point-vector
// objects, random numbers, the byte vector, clock, threads and version.

#include <opencv2/core.hpp>

#include <cstring>
#include <new>
#include <string>

#include "cvbind/convert.h"
#include "cvbind/core.h"
#include "cvbind/keep.h"

namespace cvbind::wrap {
namespace {

// A new point vector from a matrix of the element's own type (two 32-bit
// integer, two or three 32-bit float channels); any shape, row by row.
template <class Vector>
Vector* VectorFromMat(const cv::Mat& m) {
  using Element = typename Vector::value_type;
  // Held by a unique_ptr until the final release, so a failed type check or allocation frees the
  // half-built vector; after release the caller owns it.
  auto out = std::make_unique<Vector>();
  // An empty matrix skips the type check and gives an empty vector. A default-constructed matrix
  // reports an 8-bit type, so checking first would reject it.
  if (!m.empty()) {
    // Has to come before the typed iterators, which reinterpret the raw elements. An integer point
    // and a 32-bit float point both take 8 bytes, so comparing sizes could not tell them apart.
    CV_CheckTypeEQ(m.type(), cv::traits::Type<Element>::value, "point vector from a matrix of another type");
    // Matrix iterators skip the padding between rows, so a view into a larger matrix works too. A
    // 3×2 matrix gives six points, the two of row 0 first.
    out->assign(m.begin<Element>(), m.end<Element>());
  }
  return out.release();
}

}  // namespace

cv::TermCriteria* TermCriteria_New(int typ, int maxCount, double epsilon) {
  try {
    // Keyed by the exact bits of epsilon, so only identical criteria share.
    uint64_t bits = 0;
    // Copying the bytes reads the bit pattern without breaking aliasing rules. Formatting epsilon
    // as decimal text would print six places, and 1e-7 and 2e-7 would then share one key.
    std::memcpy(&bits, &epsilon, sizeof bits);
    // The spaces keep neighbouring numbers apart: 1 and 23 must not give the same key as 12 and 3.
    // For typ 3, maxCount 10 and epsilon 0 the key is "TermCriteria 3 10 0". The lambda builds the
    // object, and the result is handed over as a unique_ptr, not as a raw pointer for the caller
    // to delete.
    return KeepUntilExit<cv::TermCriteria>("TermCriteria " + std::to_string(typ) + " " + std::to_string(maxCount) + " " + std::to_string(bits), [&] {
      return std::make_unique<cv::TermCriteria>(typ, maxCount, epsilon);
    });
  } CVBIND_CATCH(nullptr)
}

ByteArray toByteArray(const char* buf, int len) {
  try {
    // A negative length counts as zero, since cast to size_t it would ask for an enormous block.
    const int n = len > 0 ? len : 0;
    // With n = 0 this still yields a non-null pointer, which ByteArray_Release frees like any
    // other.
    auto* copy = new char[static_cast<size_t>(n)];
    // The guard lets buf be null when there is nothing to copy; memcpy must not be given a null
    // pointer even for zero bytes.
    if (n > 0) std::memcpy(copy, buf, static_cast<size_t>(n));
    return {copy, n};
  } CVBIND_CATCH(ByteArray{})
}

cv::Mat* Mats_get(Mats mats, int i) {
  try {
    CV_Assert(i >= 0 && i < mats.length);
    // Hands out the stored pointer itself, not a copy of the matrix, so closing it also affects
    // whoever else reaches it through the array.
    return mats.mats[i];
  } CVBIND_CATCH(nullptr)
}

DMatches MultiDMatches_get(MultiDMatches mds, int index) {
  try {
    CV_Assert(index >= 0 && index < mds.length);
    // The returned record shares its array with mds. MultiDMatches_Close frees that array as well,
    // so the record must not be passed to DMatches_Close separately.
    return mds.dmatches[index];
  } CVBIND_CATCH(DMatches{})
}

// Frees just the array of pointers. The matrices they point to stay alive and have to be closed
// one by one, before this call if the array is the sole place holding them.
void Mats_Close(Mats mats) { delete[] mats.mats; }
void ByteArray_Release(ByteArray buf) { delete[] buf.data; }
void IntVector_Close(IntVector ivec) { delete[] ivec.val; }
void Points_Close(Points ps) { delete[] ps.points; }
void Points2f_Close(Points2f ps) { delete[] ps.points; }
void Rects_Close(Rects rs) { delete[] rs.rects; }
void KeyPoints_Close(KeyPoints ks) { delete[] ks.keypoints; }
void DMatches_Close(DMatches ds) { delete[] ds.dmatches; }
// The point records travel by value and own no memory, so there is nothing to release.
void Point_Close(Point) {}
void Point2f_Close(Point2f) {}

void MultiDMatches_Close(MultiDMatches mds) {
  // The inner arrays go first, because their pointers are stored in the outer array deleted
  // afterwards.
  for (int32_t i = 0; i < mds.length; ++i) DMatches_Close(mds.dmatches[i]);
  delete[] mds.dmatches;
}

void Contours_Close(Contours cs) {
  for (int32_t i = 0; i < cs.length; ++i) Points_Close(cs.contours[i]);
  delete[] cs.contours;
}

void CStrings_Close(CStrings cstrs) {
  // Each string is an array allocation of its own, hence delete[] for the strings as well as for
  // the array holding them.
  for (int32_t i = 0; i < cstrs.length; ++i) delete[] cstrs.strs[i];
  delete[] cstrs.strs;
}

// The wrappers every point-vector kind has. Record is the C element, Records
// the caller's {pointer, length} array of them.
#define CVBIND_POINT_VECTOR(Kind, Record, Records)                     \
  Kind* Kind##_New() {                                                 \
    try {                                                              \
      return new Kind();                                               \
    } CVBIND_CATCH(nullptr)                                            \
  }                                                                    \
  Kind* Kind##_NewFromPoints(Records points) {                         \
    try {                                                              \
      return new Kind(ToVector<Kind::value_type>(points.points, points.length)); \
    } CVBIND_CATCH(nullptr)                                            \
  }                                                                    \
  Kind* Kind##_NewFromMat(cv::Mat* mat) {                              \
    try {                                                              \
      return VectorFromMat<Kind>(*mat);                                \
    } CVBIND_CATCH(nullptr)                                            \
  }                                                                    \
  Record Kind##_At(Kind* v, int idx) {                                 \
    try {                                                              \
      return FromCv(v->at(static_cast<size_t>(idx)));                  \
    } CVBIND_CATCH(Record{})                                           \
  }                                                                    \
  int Kind##_Size(Kind* v) { return static_cast<int>(v->size()); }     \
  void Kind##_Close(Kind* v) { delete v; }

// The wrappers every list kind has; At hands out the inner vector itself.
#define CVBIND_POINTS_VECTOR(Kind, Inner)                              \
  Kind* Kind##_New() {                                                 \
    try {                                                              \
      return new Kind();                                               \
    } CVBIND_CATCH(nullptr)                                            \
  }                                                                    \
  Inner* Kind##_At(Kind* v, int idx) {                                 \
    try {                                                              \
      return &v->at(static_cast<size_t>(idx));                         \
    } CVBIND_CATCH(nullptr)                                            \
  }                                                                    \
  void Kind##_Append(Kind* v, Inner* inner) {                          \
    try {                                                              \
      v->push_back(*inner);                                            \
    } CVBIND_CATCH()                                                   \
  }                                                                    \
  int Kind##_Size(Kind* v) { return static_cast<int>(v->size()); }     \
  void Kind##_Close(Kind* v) { delete v; }

// In both families at() does the bounds check: an index of -1 cast to size_t becomes huge and
// throws instead of reading memory. In the list kinds, At points into the list's own storage, so
// that pointer must not be closed, and an Append that reallocates the list invalidates it. Append
// copies the inner vector, which leaves the caller still owning the one passed in.
CVBIND_POINT_VECTOR(PointVector, Point, Points)
CVBIND_POINT_VECTOR(Point2fVector, Point2f, Points2f)
CVBIND_POINT_VECTOR(Point3fVector, Point3f, Points3f)
CVBIND_POINTS_VECTOR(PointsVector, PointVector)
CVBIND_POINTS_VECTOR(Points2fVector, Point2fVector)
CVBIND_POINTS_VECTOR(Points3fVector, Point3fVector)
#undef CVBIND_POINT_VECTOR
#undef CVBIND_POINTS_VECTOR

void PointVector_Append(PointVector* pv, Point p) {
  try {
    pv->push_back(ToCv(p));
  } CVBIND_CATCH()
}

void Point3fVector_Append(Point3fVector* pfv, Point3f point) {
  try {
    pfv->push_back(ToCv(point));
  } CVBIND_CATCH()
}

PointsVector* PointsVector_NewFromPoints(Contours points) {
  try {
    // The unique_ptr frees the lists already copied if a later contour fails to allocate.
    auto out = std::make_unique<PointsVector>();
    for (int32_t i = 0; i < points.length; ++i) {
      out->push_back(ToVector<cv::Point>(points.contours[i].points, points.contours[i].length));
    }
    return out.release();
  } CVBIND_CATCH(nullptr)
}

Points2fVector* Points2fVector_NewFromPoints(Points2f* points, int length) {
  try {
    auto out = std::make_unique<Points2fVector>();
    for (int i = 0; i < length; ++i) out->push_back(ToVector<cv::Point2f>(points[i].points, points[i].length));
    return out.release();
  } CVBIND_CATCH(nullptr)
}

Points3fVector* Points3fVector_NewFromPoints(Points3f* points, int length) {
  try {
    auto out = std::make_unique<Points3fVector>();
    for (int i = 0; i < length; ++i) out->push_back(ToVector<cv::Point3f>(points[i].points, points[i].length));
    return out.release();
  } CVBIND_CATCH(nullptr)
}

void copyPointVectorToPoint2fVector(PointVector* src, Point2fVector* dst) {
  try {
    // Appends to whatever dst already holds; it is not cleared. Coordinates beyond 2^24 may be
    // rounded, as 16777217 becomes 16777216 in a float.
    for (const auto& p : *src) dst->emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  } CVBIND_CATCH()
}

// The generator belongs to the library and is separate for each thread, so the pointer must not be
// deleted, and should be used on the thread that fetched it.
cv::RNG* TheRNG() { return &cv::theRNG(); }

void SetRNGSeed(int seed) {
  try {
    cv::setRNGSeed(seed);
  } CVBIND_CATCH()
}

void RNG_Fill(cv::RNG* rng, cv::Mat* mat, int distType, double a, double b, bool saturateRange) {
  try {
    // distType decides what a and b mean: the lower and upper bound for a uniform distribution,
    // the mean and standard deviation for a normal one.
    rng->fill(*mat, distType, a, b, saturateRange);
  } CVBIND_CATCH()
}

double RNG_Gaussian(cv::RNG* rng, double sigma) {
  try {
    // The distribution is centred on zero; a caller wanting another mean adds it to the result.
    return rng->gaussian(sigma);
  } CVBIND_CATCH(0)
}

unsigned int RNG_Next(cv::RNG* rng) { return rng->next(); }

void RandN(cv::Mat* mat, Scalar mean, Scalar stddev) {
  try {
    // Fills the matrix in its present size and type, so it must be allocated beforehand.
    cv::randn(*mat, ToCv(mean), ToCv(stddev));
  } CVBIND_CATCH()
}

void RandU(cv::Mat* mat, Scalar low, Scalar high) {
  try {
    cv::randu(*mat, ToCv(low), ToCv(high));
  } CVBIND_CATCH()
}

void RandShuffle(cv::Mat* mat) {
  try {
    cv::randShuffle(*mat);
  } CVBIND_CATCH()
}

void RandShuffleWithParams(cv::Mat* mat, double iterFactor, cv::RNG* rng) {
  try {
    // A null rng makes the library use the calling thread's default generator.
    cv::randShuffle(*mat, iterFactor, rng);
  } CVBIND_CATCH()
}

// The caller's three pointers hold a std::vector<uchar> in place.
using ByteVector = std::vector<uchar>;
// Placement new below writes a whole vector into the caller's record, so a size mismatch has to
// stop the build. The record's alignment may be stricter than the vector needs, but not weaker.
static_assert(sizeof(ByteVector) == sizeof(StdByteVector) && alignof(ByteVector) <= alignof(StdByteVector),
              "StdByteVector must be able to hold the library's byte vector");

// Must run before the other three functions. Running it again on a live vector would lose its
// buffer without freeing it.
void StdByteVectorInitialize(void* data) { new (data) ByteVector(); }
// Frees the elements but not the record, whose memory stays the caller's. The record needs
// initializing again before reuse.
void StdByteVectorFree(void* data) { std::destroy_at(static_cast<ByteVector*>(data)); }
size_t StdByteVectorLen(void* data) { return static_cast<ByteVector*>(data)->size(); }
uint8_t* StdByteVectorData(void* data) { return static_cast<ByteVector*>(data)->data(); }

int64_t GetCVTickCount() { return cv::getTickCount(); }
// Ticks per second: a difference of 2,000,000 ticks at a frequency of 1e9 is 0.002 seconds.
double GetTickFrequency() { return cv::getTickFrequency(); }

void SetNumThreads(int n) {
  try {
    cv::setNumThreads(n);
  } CVBIND_CATCH()
}

int GetNumThreads() {
  try {
    return cv::getNumThreads();
  } CVBIND_CATCH(0)
}

const char* openCVVersion() {
  try {
    // The library loaded at run time, not the headers built against.
    static const std::string version = cv::getVersionString();
    // The string is static, so the pointer outlives the call and callers must not free it.
    return version.c_str();
  } CVBIND_CATCH("")
}

}  // namespace cvbind::wrap
