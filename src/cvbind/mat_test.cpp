/*
 * Checks the Mat value against real library matrices, comparing whole element arrays rather than
 * samples. Inputs mostly come from FromElements, which goes through NewMatFromBytes and lets the
 * Mat own its bytes; results are read back as copies through Bytes or Elements. Matrices have no
 * destructor that releases them, so each test closes its own, by hand or through a Closer.
 * Expected values are chosen to sit on the edges of saturation, rounding and inclusive bounds.
 */
#include "cvbind/mat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace cvbind {
namespace {

// Closes the listed matrices at the end of a test.
struct Closer {
  // Pointers to the test's own variables, so those must be declared before the Closer: locals are
  // destroyed in reverse order, and the Closer then runs while they still exist.
  std::vector<Mat*> mats;
  ~Closer() {
    for (auto* m : mats) m->Close();
  }
};

std::vector<uint8_t> Bytes(const Mat& m) { return m.ToBytes(); }

// Copies through memcpy because the byte buffer holds no T objects to read directly. Trailing
// bytes that do not fill a T are dropped by the division.
template <class T>
std::vector<T> Elements(const Mat& m) {
  auto bytes = m.ToBytes();
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// A matrix over a copy of the given elements, owned by the Mat.
template <class T>
Mat FromElements(int rows, int cols, int type, std::vector<T> values) {
  // The vector is on the heap and shared with the Mat as owner, so the span taken from it stays
  // valid after this function returns.
  auto store = std::make_shared<std::vector<T>>(std::move(values));
  std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(store->data()), store->size() * sizeof(T));
  auto [m, err] = NewMatFromBytes(rows, cols, type, bytes, store);
  EXPECT_FALSE(err.has_value());
  return m;
}

TEST(Mat, CloseTwiceIsSafe) {
  Mat m = NewMatWithSize(2, 2, kMatTypeCV8U);
  ASSERT_NE(m.mMat, nullptr);
  EXPECT_FALSE(m.Close().has_value());
  EXPECT_EQ(m.mMat, nullptr);
  EXPECT_FALSE(m.Close().has_value());
}

TEST(Mat, ConstructorsGiveZeroedElementsOfTheType) {
  Mat a = NewMatWithSize(2, 3, kMatTypeCV8UC3);
  Mat z = Zeros(3, 2, kMatTypeCV32F);
  Mat e = NewMat();
  Closer c{{&a, &z, &e}};
  EXPECT_EQ(a.Rows(), 2);
  EXPECT_EQ(a.Cols(), 3);
  EXPECT_EQ(a.Channels(), 3);
  EXPECT_EQ(a.Type(), kMatTypeCV8UC3);
  // 2 rows × 3 columns × 3 channels gives 18 bytes.
  EXPECT_EQ(Bytes(a), std::vector<uint8_t>(18, 0));
  EXPECT_EQ(Elements<float>(z), std::vector<float>(6, 0.f));
  EXPECT_TRUE(e.Empty());
  EXPECT_EQ(e.ElemSize(), 0);
  EXPECT_TRUE(e.ToBytes().empty());
}

TEST(Mat, FromBytesWithoutBytesIsAnError) {
  auto [m, err] = NewMatFromBytes(2, 2, kMatTypeCV8U, {});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "empty byte array");
  EXPECT_EQ(m.mMat, nullptr);
  // A Mat from a failed construction has a null handle and can still be closed.
  EXPECT_FALSE(m.Close().has_value());
}

TEST(Mat, FromBytesSharesTheCallersBytes) {
  std::vector<uint8_t> data{1, 2, 3, 4, 5, 6};
  auto [m, err] = NewMatFromBytes(2, 3, kMatTypeCV8U, data);
  ASSERT_FALSE(err.has_value());
  Closer c{{&m}};
  EXPECT_EQ(m.mBorrowed.data(), data.data());
  // Index 4 is row 1, column 1. Changing it after construction shows that the matrix reads the
  // caller's memory; SetTo below shows the same for writes.
  data[4] = 99;
  EXPECT_EQ(Bytes(m), (std::vector<uint8_t>{1, 2, 3, 4, 99, 6}));
  m.SetTo(Scalar{7, 0, 0, 0});
  EXPECT_EQ(data, std::vector<uint8_t>(6, 7));
}

TEST(Mat, SplitGivesOneMatrixPerChannelInOrder) {
  Mat src = FromElements<uint8_t>(1, 2, kMatTypeCV8UC3, {1, 2, 3, 4, 5, 6});
  auto planes = Split(src);
  Closer c{{&src}};
  ASSERT_EQ(planes.size(), 3u);
  // The source pixels are (1, 2, 3) and (4, 5, 6), so channel 0 is {1, 4}.
  const std::vector<std::vector<uint8_t>> want{{1, 4}, {2, 5}, {3, 6}};
  for (size_t i = 0; i < planes.size(); ++i) {
    EXPECT_EQ(planes[i].Channels(), 1);
    EXPECT_EQ(Bytes(planes[i]), want[i]);
  }
  Mat merged = NewMat();
  // Passing the planes in reverse swaps the first and last channel, which proves that list order
  // decides channel order.
  Merge({planes[2], planes[1], planes[0]}, &merged);
  EXPECT_EQ(Bytes(merged), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
  merged.Close();
  for (auto& p : planes) p.Close();
}

TEST(Mat, MinMaxIdxNarrowsToFloat) {
  // Type 6 is one-channel 64-bit float. The double 0.1 differs from 0.1f, so the comparison below
  // holds only if the result is really narrowed.
  Mat same = FromElements<double>(2, 2, 6, {0.1, 0.1, 0.1, 0.1});
  Mat spread = FromElements<uint16_t>(1, 3, kMatTypeCV16U, {300, 7, 65535});
  Closer c{{&same, &spread}};
  EXPECT_EQ(MinMaxIdx(same), std::make_pair(0.1f, 0.1f));
  EXPECT_EQ(MinMaxIdx(spread), std::make_pair(7.f, 65535.f));
}

TEST(Mat, ScalarArithmeticInPlace) {
  struct Case {
    const char* name;
    void (*op)(Mat&);
    std::vector<uint8_t> want;
  };
  // Worked on {10, 20, 30, 252, 20, 30}: 252 + 5 and 252 * 2 stop at 255, and 10 - 20 stops at 0.
  // Dividing by 4 gives 2.5 and 7.5, which round to the even neighbours 2 and 8.
  const std::vector<Case> cases{
      // The scalar (v, 0, 0, 0): only the first channel changes; 8-bit saturates.
      {"AddFloat", [](Mat& m) { m.AddFloat(5); }, {15, 20, 30, 255, 20, 30}},
      {"SubtractFloat", [](Mat& m) { m.SubtractFloat(20); }, {0, 20, 30, 232, 20, 30}},
      {"MultiplyFloat", [](Mat& m) { m.MultiplyFloat(2); }, {20, 40, 60, 255, 40, 60}},
      {"DivideFloat", [](Mat& m) { m.DivideFloat(4); }, {2, 5, 8, 63, 5, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every case, since the operations overwrite their matrix.
    Mat m = FromElements<uint8_t>(1, 2, kMatTypeCV8UC3, {10, 20, 30, 252, 20, 30});
    c.op(m);
    EXPECT_EQ(Bytes(m), c.want);
    m.Close();
  }
}

TEST(Mat, ConvertFloatTo16BitRoundsAndClamps) {
  // Halves go to the even neighbour.
  Mat src = FromElements<float>(1, 7, kMatTypeCV32F, {1.4f, 1.6f, 2.5f, 3.5f, -3.f, 65535.4f, 1e6f});
  Mat dst = NewMat();
  Closer c{{&src, &dst}};
  src.ConvertTo(&dst, kMatTypeCV16U);
  EXPECT_EQ(dst.Type(), kMatTypeCV16U);
  // 2.5 and 3.5 become 2 and 4; -3 is clamped to 0 and 1e6 to 65535, while 65535.4 simply rounds
  // down.
  EXPECT_EQ(Elements<uint16_t>(dst), (std::vector<uint16_t>{1, 2, 2, 4, 0, 65535, 65535}));
}

// Work matrices keep their memory while size and type stay: no frame after
// the first allocates.
TEST(Mat, OutputsKeepTheirMemoryAcrossCalls) {
  Mat src = FromElements<float>(2, 2, kMatTypeCV32F, {1, 2, 3, 4});
  Mat dst = NewMat();
  Closer c{{&src, &dst}};
  src.ConvertTo(&dst, kMatTypeCV16U);
  const auto first = dst.DataPtrUint8();
  // Doubling the source makes the second result differ, so the same address with new values shows
  // that the buffer was rewritten and not merely left alone.
  src.MultiplyFloat(2);
  src.ConvertTo(&dst, kMatTypeCV16U);
  EXPECT_EQ(dst.DataPtrUint8().data(), first.data());
  EXPECT_EQ(Elements<uint16_t>(dst), (std::vector<uint16_t>{2, 4, 6, 8}));
}

TEST(Mat, ElementwiseOperations) {
  Mat a = FromElements<uint8_t>(1, 4, kMatTypeCV8U, {10, 20, 30, 0xF0});
  Mat b = FromElements<uint8_t>(1, 4, kMatTypeCV8U, {10, 25, 3, 0x3C});
  Mat dst = NewMat();
  Closer c{{&a, &b, &dst}};
  struct Case {
    const char* name;
    void (*op)(Mat, Mat, Mat*);
    std::vector<uint8_t> want;
  };
  // Subtraction and multiplication saturate: 20 - 25 gives 0 and 20 * 25 = 500 gives 255. The last
  // pair is 240 and 60, so the difference is 180, or 0xB4. The first pair is equal, which
  // separates GE from LT.
  const std::vector<Case> cases{
      {"Subtract", &Subtract, {0, 0, 27, 0xB4}},
      {"Multiply", &Multiply, {100, 255, 90, 255}},
      {"BitwiseAnd", &BitwiseAnd, {10, 20 & 25, 30 & 3, 0x30}},
      {"Compare GE", [](Mat x, Mat y, Mat* d) { Compare(x, y, d, kCompareGE); }, {255, 0, 255, 255}},
      {"Compare LT", [](Mat x, Mat y, Mat* d) { Compare(x, y, d, kCompareLT); }, {0, 255, 0, 0}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // One dst serves all cases; each operation must overwrite every element, or values of the
    // previous case would show.
    cs.op(a, b, &dst);
    EXPECT_EQ(Bytes(dst), cs.want);
  }
}

TEST(Mat, InRangeNeedsEveryChannelInside) {
  Mat src = FromElements<uint8_t>(1, 3, kMatTypeCV8UC3, {5, 5, 5, 5, 50, 5, 10, 10, 10});
  Mat dst = NewMat();
  Closer c{{&src, &dst}};
  // Both bounds are inclusive: pixels of all 5s and all 10s pass. The middle pixel fails on its
  // second channel alone, 50 > 10.
  InRangeWithScalar(src, Scalar{5, 5, 5, 0}, Scalar{10, 10, 10, 0}, &dst);
  EXPECT_EQ(dst.Channels(), 1);
  EXPECT_EQ(Bytes(dst), (std::vector<uint8_t>{255, 0, 255}));
}

TEST(Mat, CopyToWithMaskLeavesTheRest) {
  Mat src = FromElements<uint8_t>(1, 4, kMatTypeCV8U, {1, 2, 3, 4});
  // Any non-zero mask value selects an element, so 1 and 200 act alike.
  Mat mask = FromElements<uint8_t>(1, 4, kMatTypeCV8U, {0, 1, 0, 200});
  Mat dst = FromElements<uint8_t>(1, 4, kMatTypeCV8U, {9, 9, 9, 9});
  Closer c{{&src, &mask, &dst}};
  src.CopyToWithMask(&dst, mask);
  EXPECT_EQ(Bytes(dst), (std::vector<uint8_t>{9, 2, 9, 4}));
}

TEST(Mat, I420RoundTripKeepsAFlatColour) {
  // 4 × 2 image: 8 luma bytes, then 2 bytes each of U and V.
  std::vector<uint8_t> i420(12);
  std::fill(i420.begin(), i420.begin() + 8, 120);
  std::fill(i420.begin() + 8, i420.end(), 128);
  // The planes are stacked in one channel, so a 2-row image takes 2 * 3 / 2 = 3 rows of 4 bytes.
  auto [yuv, err] = NewMatFromBytes(3, 4, kMatTypeCV8U, i420);
  ASSERT_FALSE(err.has_value());
  Mat rgb = NewMat();
  Mat back = NewMat();
  Closer c{{&yuv, &rgb, &back}};
  CvtColor(yuv, &rgb, kColorYUV2RGBI420);
  EXPECT_EQ(rgb.Rows(), 2);
  EXPECT_EQ(rgb.Cols(), 4);
  EXPECT_EQ(rgb.Type(), kMatTypeCV8UC3);
  const auto pixels = Bytes(rgb);
  // U and V of 128 are neutral, so the pixels are grey and all three channels agree. The
  // tolerances here and below allow for rounding in the colour conversions.
  for (auto v : pixels) EXPECT_NEAR(v, pixels[0], 1);
  CvtColor(rgb, &back, kColorRGB2YUVI420);
  ASSERT_EQ(back.Rows(), 3);
  const auto again = Bytes(back);
  for (size_t i = 0; i < again.size(); ++i) EXPECT_NEAR(again[i], i420[i], 2) << i;
}

// A broken precondition (operands of different sizes) is reported on standard
// error and leaves the output as it was; the process goes on.
TEST(Mat, BrokenPreconditionLeavesOutputAlone) {
  Mat a = NewMatWithSize(2, 2, kMatTypeCV8U);
  Mat b = NewMatWithSize(3, 3, kMatTypeCV8U);
  // Starts with a size and value that neither operand has, so reallocation or a partial write
  // would be noticed.
  Mat dst = FromElements<uint8_t>(1, 1, kMatTypeCV8U, {42});
  Closer c{{&a, &b, &dst}};
  // The capture has to start before the failing call and is ended by GetCapturedStderr.
  testing::internal::CaptureStderr();
  Subtract(a, b, &dst);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Mat_Subtract: "), std::string::npos) << err;
  EXPECT_EQ(Bytes(dst), std::vector<uint8_t>{42});
}

}  // namespace
}  // namespace cvbind
