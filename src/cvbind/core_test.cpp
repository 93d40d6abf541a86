/*
 * Exercises the core wrappers through their handles and records, comparing results with values
 * worked out by hand. Tables of cases drive the tests that repeat one check over several types,
 * sizes or operations. Failure tests pair a wrapper's name with a call that must be reported, then
 * check the fallback value or that the output is untouched. Others pin down ownership: which
 * results borrow memory, which are copies, and what has to be closed. The random test seeds the
 * generator before reading it, because its first value is derived from that seed.
 */
#include "cvbind/core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "cvbind/mat.h"
#include "cvbind/wrapper_test_helpers.h"

namespace cvbind::wrap {
namespace {

// Each element type: written through its setter, read back through its
// getter, in a two- and a three-dimensional matrix.
TEST(CoreElements, EveryTypeRoundTripsAtItsPosition) {
  // Function pointers with plain int and double signatures hide the element type, so one loop can
  // serve six types. A double holds the listed values exactly, which allows comparison with ==.
  struct Case {
    int depth;
    void (*set2)(cv::Mat*, int, int);
    double (*get2)(cv::Mat*, int, int);
    void (*set3)(cv::Mat*, int, int, int);
    double (*get3)(cv::Mat*, int, int, int);
    double want;
  };
// The value is pasted into the setter lambdas because a lambda with captures would not convert to
// a function pointer. The ## builds the wrapper names, so CASE(UChar, ...) uses Mat_SetUChar and
// Mat_SetUChar3.
#define CASE(Name, depth, value)                                                  \
  Case {                                                                          \
    depth, [](cv::Mat* m, int r, int c) { Mat_Set##Name(m, r, c, value); },       \
        [](cv::Mat* m, int r, int c) { return double(Mat_Get##Name(m, r, c)); },  \
        [](cv::Mat* m, int x, int y, int z) { Mat_Set##Name##3(m, x, y, z, value); }, \
        [](cv::Mat* m, int x, int y, int z) { return double(Mat_Get##Name##3(m, x, y, z)); }, double(value) \
  }
  // 250 would turn negative if read as signed, and -7 would turn positive if read as unsigned. The
  // two float values have exact binary forms.
  const std::vector<Case> cases{
      CASE(UChar, CV_8U, 250), CASE(SChar, CV_8S, -7),      CASE(Short, CV_16S, -30000),
      CASE(Int, CV_32S, -2000000000), CASE(Float, CV_32F, 1.5f), CASE(Double, CV_64F, -2.25),
  };
#undef CASE
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    auto flat = Own(Mat_NewWithSize(2, 3, c.depth));
    c.set2(flat.get(), 1, 2);
    EXPECT_EQ(c.get2(flat.get(), 1, 2), c.want);
    // Same column, other row: a setter that ignored the row would show here.
    EXPECT_EQ(c.get2(flat.get(), 0, 2), 0);
    // Exactly one element changed, so the write did not spill into its neighbours. This relies on
    // Mat_NewWithSize starting from zeros.
    EXPECT_EQ(Mat_CountNonZero(flat.get()), 1);

    // Three different sizes, so swapped indices in (1, 2, 3) would leave the matrix: 3 is valid in
    // the last dimension alone.
    const int sizes[] = {2, 3, 4};
    // Filled from a zero scalar because the neighbours are expected to read 0 below, and
    // Mat_NewWithSizes would leave them unset.
    auto cube = Own(Mat_NewWithSizesFromScalar({const_cast<int*>(sizes), 3}, c.depth, Scalar{}));
    c.set3(cube.get(), 1, 2, 3);
    EXPECT_EQ(c.get3(cube.get(), 1, 2, 3), c.want);
    // The neighbours along the last and the first dimension must still be 0.
    EXPECT_EQ(c.get3(cube.get(), 1, 2, 2), 0);
    EXPECT_EQ(c.get3(cube.get(), 0, 2, 3), 0);
  }
}

TEST(CoreElements, PositionsOutsideTheMatrixAreRefused) {
  auto m = Own(Mat_NewWithSize(2, 2, CV_8U));
  // Valid rows are 0 and 1, so 2 is the first index past the end. The refused read returns 0.
  EXPECT_REPORTED("Mat_GetUChar", EXPECT_EQ(Mat_GetUChar(m.get(), 2, 0), 0));
  EXPECT_REPORTED("Mat_SetUChar", Mat_SetUChar(m.get(), 0, -1, 9));
  // A wider element than the matrix holds would read past the row.
  EXPECT_REPORTED("Mat_GetDouble", EXPECT_EQ(Mat_GetDouble(m.get(), 1, 1), 0));
  // Three indices need a matrix with at least three dimensions, and this one has two.
  EXPECT_REPORTED("Mat_GetUChar3", Mat_GetUChar3(m.get(), 0, 0, 0));
  // The matrix still holds only zeros, so the refused write of 9 landed nowhere inside it.
  EXPECT_EQ(Mat_CountNonZero(m.get()), 0);
}

TEST(CoreConstruction, SizesScalarsAndIdentity) {
  auto m = Own(Mat_NewWithSizeFromScalar(Scalar{7, 8, 9, 0}, 3, 4, CV_8UC3));
  // Mat_Size fills this record with an allocation of its own, which is closed once both entries
  // are checked.
  IntVector size{};
  Mat_Size(m.get(), &size);
  ASSERT_EQ(size.length, 2);
  EXPECT_EQ(size.val[0], 3);
  EXPECT_EQ(size.val[1], 4);
  IntVector_Close(size);
  // Walks the 3 rows of 4 columns with one counter: i 7 is row 1, column 3. The fourth scalar
  // value has no channel to go to.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(m->at<cv::Vec3b>(i / 4, i % 4), cv::Vec3b(7, 8, 9));
  }

  auto id = Own(Mat_NewWithSize(3, 3, CV_32F));
  Mat_SetIdentity(id.get(), 5);
  EXPECT_EQ(Elements<float>(*id), (std::vector<float>{5, 0, 0, 0, 5, 0, 0, 0, 5}));
  // The temporary owner lives until the end of the full expression, long enough for Elements to
  // read the matrix.
  EXPECT_EQ(Elements<float>(*Own(Eye(2, 2, CV_32F))), (std::vector<float>{1, 0, 0, 1}));
  EXPECT_EQ(Elements<uchar>(*Own(Ones(1, 3, CV_8U))), (std::vector<uchar>{1, 1, 1}));
  EXPECT_EQ(Elements<double>(*Own(Mat_NewFromScalar(Scalar{2.5, 0, 0, 0}, CV_64F))), std::vector<double>{2.5});
}

TEST(CoreConstruction, BytesAreBorrowedAndMustHoldTheMatrix) {
  std::vector<char> bytes{1, 2, 3, 4, 5, 6};
  auto m = Own(Mat_NewFromBytes(2, 3, CV_8U, {bytes.data(), 6}));
  // Changed after the matrix was made: reading 60 below proves that the matrix uses these bytes
  // and holds no copy.
  bytes[5] = 60;
  EXPECT_EQ(Mat_GetUChar(m.get(), 1, 2), 60);
  // 2 * 4 is 8 bytes, two more than the buffer has.
  EXPECT_REPORTED("Mat_NewFromBytes", EXPECT_EQ(Mat_NewFromBytes(2, 4, CV_8U, {bytes.data(), 6}), nullptr));
  const int sizes[] = {3, 2};
  // 3 * 2 elements of 2 bytes need 12 bytes. A check that counted elements instead of bytes would
  // accept the 6.
  EXPECT_REPORTED("Mat_NewWithSizesFromBytes",
                  EXPECT_EQ(Mat_NewWithSizesFromBytes({const_cast<int*>(sizes), 2}, CV_16U, {bytes.data(), 6}),
                            nullptr));
}

// Sizes whose byte count wraps around in 64 bits would pass for a small matrix
// over a short buffer, and every element read would run past it.
TEST(CoreConstruction, SizesWhoseByteCountOverflowsAreRefused) {
  std::vector<char> bytes(64, 1);
  const ByteArray buf{bytes.data(), 64};
  // Four doubles of 8 bytes each.
  const int kType32Bytes = CV_64FC4;
  // The first two pairs overflow 64 bits. The last two fit, at about 2^62 and 2^38 bytes, and must
  // be refused because they exceed the 64-byte buffer.
  struct Case {
    int rows, cols, type;
  } cases[] = {{1 << 30, 1 << 29, kType32Bytes},  // 2^64 bytes: wraps to 0
               {1 << 30, (1 << 29) + 1, kType32Bytes},  // wraps to 2^35
               {INT32_MAX, INT32_MAX, CV_8U},
               {INT32_MAX, 4, kType32Bytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
    EXPECT_REPORTED("Mat_NewFromBytes", EXPECT_EQ(Mat_NewFromBytes(c.rows, c.cols, c.type, buf), nullptr));
    const int sizes[] = {c.rows, c.cols};
    EXPECT_REPORTED("Mat_NewWithSizesFromBytes",
                    EXPECT_EQ(Mat_NewWithSizesFromBytes({const_cast<int*>(sizes), 2}, c.type, buf), nullptr));
    // The third size multiplies the count by 2^20. The INT32_MAX square then overflows as well,
    // while the last case reaches about 2^58 and is still merely too large.
    const int sizes3[] = {c.rows, c.cols, 1 << 20};
    EXPECT_REPORTED("Mat_NewWithSizesFromBytes",
                    EXPECT_EQ(Mat_NewWithSizesFromBytes({const_cast<int*>(sizes3), 3}, c.type, buf), nullptr));
    // 2 * 32 is exactly the 64 bytes available, so the size check must accept equality.
    auto src = Own(Mat_NewFromBytes(2, 32, CV_8U, buf));
    ASSERT_NE(src, nullptr);
    // From position (0, 0) the source has 64 bytes left, the same limit as above, checked through
    // the same byte count.
    EXPECT_REPORTED("Mat_FromPtr", EXPECT_EQ(Mat_FromPtr(src.get(), c.rows, c.cols, c.type, 0, 0), nullptr));
  }
  // The same through the binding's matrix value.
  std::vector<uint8_t> owned(64, 1);
  // The failure must be reported under the wrapper's name and also come back as an error beside a
  // null matrix.
  EXPECT_REPORTED("Mat_NewFromBytes", {
    auto [m, err] = cvbind::NewMatFromBytes(1 << 30, 1 << 29, kType32Bytes, owned);
    EXPECT_EQ(m.mMat, nullptr);
    EXPECT_TRUE(err.has_value());
  });
}

// Views are taken from one 3x3 source, compared with the elements they should cover, then written
// through to show that memory is shared.
TEST(CoreViews, ShareElementsWithTheirSource) {
  auto src = CopyOf((cv::Mat_<uchar>(3, 3) << 1, 2, 3, 4, 5, 6, 7, 8, 9));
  auto row = Own(Mat_Row(src.get(), 1));
  auto col = Own(Mat_Col(src.get(), 2));
  auto region = Own(Mat_Region(src.get(), Rect{1, 1, 2, 2}));
  auto rows = Own(Mat_rowRange(src.get(), 1, 3));
  auto cols = Own(Mat_colRange(src.get(), 0, 1));
  // Flattening to one row works without a copy because the source is continuous.
  auto flat = Own(Mat_Reshape(src.get(), 1, 1));
  // Starts at byte 1 * 3 + 2 = 5 and crosses from row 1 into row 2, which gives 6, 7, 8, 9.
  auto tail = Own(Mat_FromPtr(src.get(), 1, 4, CV_8U, 1, 2));
  EXPECT_EQ(Elements<uchar>(*row), (std::vector<uchar>{4, 5, 6}));
  EXPECT_EQ(Elements<uchar>(*col), (std::vector<uchar>{3, 6, 9}));
  EXPECT_EQ(Elements<uchar>(*region), (std::vector<uchar>{5, 6, 8, 9}));
  EXPECT_EQ(Mat_Rows(rows.get()), 2);
  EXPECT_EQ(Elements<uchar>(*cols), (std::vector<uchar>{1, 4, 7}));
  EXPECT_EQ(Mat_Cols(flat.get()), 9);
  EXPECT_EQ(Elements<uchar>(*tail), (std::vector<uchar>{6, 7, 8, 9}));
  // The region begins at (1, 1) of the source, so its (0, 0) is the source's 5. The same byte is
  // column 1 of the row view, and the write must show in both.
  Mat_SetUChar(region.get(), 0, 0, 50);
  EXPECT_EQ(Mat_GetUChar(src.get(), 1, 1), 50);
  EXPECT_EQ(Mat_GetUChar(row.get(), 0, 1), 50);
  // A pointer view reaching past the source's memory is refused.
  EXPECT_REPORTED("Mat_FromPtr", EXPECT_EQ(Mat_FromPtr(src.get(), 2, 4, CV_8U, 1, 2), nullptr));
  // The others keep the memory alive without the source.
  src.reset();
  EXPECT_EQ(Mat_GetUChar(row.get(), 0, 2), 6);
}

TEST(CoreArithmetic, KnownResults) {
  auto a = CopyOf((cv::Mat_<float>(1, 4) << 1, -2, 9, 16));
  auto b = CopyOf((cv::Mat_<float>(1, 4) << 3, 2, 3, 4));
  struct Case {
    // Names the case in a failure message. Operations with extra parameters are wrapped in lambdas
    // that fix them, so the table needs one signature.
    const char* name;
    void (*op)(cv::Mat*, cv::Mat*, cv::Mat*);
    std::vector<float> want;
  };
  // Results for a = (1, -2, 9, 16) and b = (3, 2, 3, 4). For the third element, AddWeighted gives
  // 9 * 2 - 3 + 0.5 = 15.5 and ScaleAdd gives 9 * 10 + 3 = 93.
  const std::vector<Case> cases{
      {"Add", Mat_Add, {4, 0, 12, 20}},
      {"Subtract", Mat_Subtract, {-2, -4, 6, 12}},
      {"Multiply", Mat_Multiply, {3, -4, 27, 64}},
      {"Divide", Mat_Divide, {1.f / 3, -1, 3, 4}},
      {"AbsDiff", Mat_AbsDiff, {2, 4, 6, 12}},
      {"Min", Mat_Min, {1, -2, 3, 4}},
      {"Max", Mat_Max, {3, 2, 9, 16}},
      {"Magnitude", [](cv::Mat* x, cv::Mat* y, cv::Mat* d) { Mat_Magnitude(x, y, d); },
       {std::sqrt(10.f), std::sqrt(8.f), std::sqrt(90.f), std::sqrt(272.f)}},
      {"AddWeighted", [](cv::Mat* x, cv::Mat* y, cv::Mat* d) { Mat_AddWeighted(x, 2, y, -1, 0.5, d); },
       {-0.5, -5.5, 15.5, 28.5}},
      {"ScaleAdd", [](cv::Mat* x, cv::Mat* y, cv::Mat* d) { Mat_ScaleAdd(x, 10, y, d); }, {13, -18, 93, 164}},
      {"MultiplyWithParams", [](cv::Mat* x, cv::Mat* y, cv::Mat* d) { Mat_MultiplyWithParams(x, y, d, 0.5, -1); },
       {1.5, -2, 13.5, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh empty output per case makes the operation allocate it, so no result of the previous
    // case can pass for a new one.
    auto dst = NewEmpty();
    c.op(a.get(), b.get(), dst.get());
    const auto got = Elements<float>(*dst);
    // Stops here on a wrong count, because the loop below indexes want with the size of got.
    ASSERT_EQ(got.size(), c.want.size());
    // Compared with a small tolerance: 1/3 and the square roots have no exact float form.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << i;
  }
}

TEST(CoreArithmetic, ScalarOperationsInPlaceSaturateAndRound) {
  struct Case {
    const char* name;
    void (*op)(cv::Mat*);
    std::vector<uchar> want;
  };
  // (10, 20, 30) and (252, 5, 7): add and subtract touch the first channel only.
  const std::vector<Case> cases{
      {"AddUChar", [](cv::Mat* m) { Mat_AddUChar(m, 5); }, {15, 20, 30, 255, 5, 7}},
      {"SubtractUChar", [](cv::Mat* m) { Mat_SubtractUChar(m, 20); }, {0, 20, 30, 232, 5, 7}},
      {"MultiplyUChar", [](cv::Mat* m) { Mat_MultiplyUChar(m, 2); }, {20, 40, 60, 255, 10, 14}},
      // 2.5 -> 2, 7.5 -> 8, 1.25 -> 1, 1.75 -> 2: halves to even.
      {"DivideUChar", [](cv::Mat* m) { Mat_DivideUChar(m, 4); }, {2, 5, 8, 63, 1, 2}},
  };
  // The second pixel's 252 is there to overflow: 252 + 5 is 257 and 252 * 2 is 504, both stored as
  // 255. At the other end 10 - 20 is -10, stored as 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the operations overwrite their operand.
    auto m = CopyOf(cv::Mat(1, 2, CV_8UC3, cv::Scalar::all(0)));
    m->at<cv::Vec3b>(0, 0) = {10, 20, 30};
    m->at<cv::Vec3b>(0, 1) = {252, 5, 7};
    c.op(m.get());
    EXPECT_EQ(Elements<uchar>(*m), c.want);
  }
}

TEST(CoreArithmetic, ConvertRoundsHalvesToEvenAndClamps) {
  auto src = CopyOf((cv::Mat_<float>(1, 6) << 0.5f, 1.5f, 2.5f, -0.6f, 255.5f, 300.f));
  auto dst = NewEmpty();
  Mat_ConvertTo(src.get(), dst.get(), CV_8U);
  // 0.5 goes to 0, but 1.5 and 2.5 both go to 2. -0.6 rounds to -1 and clamps to 0; 255.5 and 300
  // clamp to 255.
  EXPECT_EQ(Elements<uchar>(*dst), (std::vector<uchar>{0, 2, 2, 0, 255, 255}));
  Mat_ConvertToWithParams(src.get(), dst.get(), CV_16S, 2, 1);
  // Each value is 2 * x + 1 in 16 bits: 0.5 gives 2, -0.6 gives -0.2 and so 0, and 300 gives 601,
  // which now fits. dst changes its type from the conversion before.
  EXPECT_EQ(Elements<int16_t>(*dst), (std::vector<int16_t>{2, 4, 6, 0, 512, 601}));
}

TEST(CoreLogic, BitwiseAndComparisons) {
  auto a = CopyOf((cv::Mat_<uchar>(1, 3) << 0xF0, 0x0F, 0xAA));
  auto b = CopyOf((cv::Mat_<uchar>(1, 3) << 0x3C, 0x3C, 0xAA));
  auto mask = CopyOf((cv::Mat_<uchar>(1, 3) << 1, 0, 1));
  // Prefilled with 7 so that the position the mask leaves out is recognisable afterwards.
  auto dst = CopyOf(cv::Mat(1, 3, CV_8U, cv::Scalar(7)));
  Mat_BitwiseXorWithMask(a.get(), b.get(), dst.get(), mask.get());
  // 0xF0 xor 0x3C is 0xCC, the middle 7 survives under mask 0, and equal bytes give 0.
  EXPECT_EQ(Elements<uchar>(*dst), (std::vector<uchar>{0xCC, 7, 0}));
  Mat_BitwiseOr(a.get(), b.get(), dst.get());
  EXPECT_EQ(Elements<uchar>(*dst), (std::vector<uchar>{0xFC, 0x3F, 0xAA}));
  Mat_BitwiseNot(a.get(), dst.get());
  EXPECT_EQ(Elements<uchar>(*dst), (std::vector<uchar>{0x0F, 0xF0, 0x55}));
  Mat_Compare(a.get(), b.get(), dst.get(), cv::CMP_EQ);
  // Only the third pair is equal, and true is stored as 255, not 1.
  EXPECT_EQ(Elements<uchar>(*dst), (std::vector<uchar>{0, 0, 255}));
}

TEST(CoreValues, StatisticsAndLinearAlgebra) {
  auto m = CopyOf((cv::Mat_<double>(2, 2) << 4, 7, 2, 6));
  // 4 * 6 - 7 * 2 = 10. The trace, 4 + 6, happens to be 10 as well.
  EXPECT_DOUBLE_EQ(Mat_Determinant(m.get()), 10);
  EXPECT_DOUBLE_EQ(Mat_Trace(m.get()).val1, 10);
  EXPECT_DOUBLE_EQ(Mat_Sum(m.get()).val1, 19);
  EXPECT_DOUBLE_EQ(Mat_Mean(m.get()).val1, 4.75);
  EXPECT_DOUBLE_EQ(Norm(m.get(), cv::NORM_L1), 19);
  auto inv = NewEmpty();
  // Nonzero means that the matrix could be inverted.
  EXPECT_NE(Mat_Invert(m.get(), inv.get(), cv::DECOMP_LU), 0);
  // Swapping the diagonal, negating the rest and dividing by the determinant gives (6, -7, -2, 4)
  // / 10.
  const std::vector<double> inverse{0.6, -0.7, -0.2, 0.4};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(Elements<double>(*inv)[i], inverse[i], 1e-12);
  // Replaces m with its inverse, so it comes after the checks that need the original elements.
  Mat_Inv(m.get());
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(Elements<double>(*m)[i], inverse[i], 1e-12);

  double lo = 0, hi = 0;
  Point loAt{}, hiAt{};
  auto v = CopyOf((cv::Mat_<float>(2, 3) << 5, -1, 3, 8, 0, 2));
  Mat_MinMaxLoc(v.get(), &lo, &hi, &loAt, &hiAt);
  EXPECT_EQ(lo, -1);
  EXPECT_EQ(hi, 8);
  // x is the column and y the row: -1 sits in row 0, column 1, and 8 in row 1, column 0.
  EXPECT_EQ(loAt.x, 1);
  EXPECT_EQ(loAt.y, 0);
  EXPECT_EQ(hiAt.x, 0);
  EXPECT_EQ(hiAt.y, 1);

  auto w = NewEmpty(), u = NewEmpty(), vt = NewEmpty();
  // Singular values are not negative, so the entry -2 must come out as 2, after the larger 3.
  auto diag = CopyOf((cv::Mat_<float>(2, 2) << 3, 0, 0, -2));
  SVD_Compute(diag.get(), w.get(), u.get(), vt.get());
  EXPECT_NEAR(Elements<float>(*w)[0], 3, 1e-6);
  EXPECT_NEAR(Elements<float>(*w)[1], 2, 1e-6);

  auto finite = CopyOf((cv::Mat_<float>(1, 2) << 1, 2));
  auto nan = CopyOf((cv::Mat_<float>(1, 2) << 1, std::numeric_limits<float>::quiet_NaN()));
  auto inf = CopyOf((cv::Mat_<float>(1, 2) << std::numeric_limits<float>::infinity(), 2));
  EXPECT_TRUE(Mat_CheckRange(finite.get()));
  EXPECT_FALSE(Mat_CheckRange(nan.get()));
  EXPECT_FALSE(Mat_CheckRange(inf.get()));
  Mat_PatchNaNs(nan.get());
  // The NaN has become 0 and its finite neighbour is unchanged.
  EXPECT_EQ(Elements<float>(*nan), (std::vector<float>{1, 0}));
}

TEST(CoreArrays, SplitMergeAndCopies) {
  auto src = CopyOf(cv::Mat(1, 2, CV_8UC3, cv::Scalar(1, 2, 3)));
  Mats planes{};
  Mat_Split(src.get(), &planes);
  ASSERT_EQ(planes.length, 3);
  // Plane 2 holds the third channel, which is 3 in both pixels.
  EXPECT_EQ(Mat_GetUChar(Mats_get(planes, 2), 0, 1), 3);
  EXPECT_REPORTED("Mats_get", EXPECT_EQ(Mats_get(planes, 3), nullptr));
  auto merged = NewEmpty();
  Mat_Merge(planes, merged.get());
  EXPECT_EQ(Elements<uchar>(*merged), (std::vector<uchar>{1, 2, 3, 1, 2, 3}));
  // The planes are handles of their own, so each is closed before the array that lists them. The
  // merge above has to come first because it reads them.
  for (int i = 0; i < planes.length; ++i) Mat_Close(Mats_get(planes, i));
  Mats_Close(planes);

  ByteArray copy = Mat_ToBytes(src.get());
  ASSERT_EQ(copy.length, 6);
  // Cleared after the copy was taken. Byte 2, the third channel of the first pixel, must still
  // read 3.
  src->setTo(cv::Scalar::all(0));
  EXPECT_EQ(copy.data[2], 3);
  ByteArray_Release(copy);
}

TEST(CoreVectors, PointVectorsGrowAndCheckTheirIndex) {
  Point pts[] = {{1, 2}, {3, 4}};
  PointVector* pv = PointVector_NewFromPoints({pts, 2});
  // Grows the vector past the two points it was made from, so index 2 is valid and 3 is the first
  // one outside.
  PointVector_Append(pv, {5, 6});
  ASSERT_EQ(PointVector_Size(pv), 3);
  EXPECT_EQ(PointVector_At(pv, 2).y, 6);
  // The library's out-of-range failure, reported; the process goes on.
  EXPECT_REPORTED("PointVector_At", EXPECT_EQ(PointVector_At(pv, 3).x, 0));

  PointsVector* list = PointsVector_New();
  PointsVector_Append(list, pv);
  PointVector_Close(pv);  // the list holds a copy
  EXPECT_EQ(PointVector_Size(PointsVector_At(list, 0)), 3);
  Point2fVector* floats = Point2fVector_New();
  // Converts the integer points to floats, reading the list's own copy because pv is already
  // closed.
  copyPointVectorToPoint2fVector(PointsVector_At(list, 0), floats);
  EXPECT_EQ(Point2fVector_At(floats, 1).x, 3.f);
  EXPECT_REPORTED("PointsVector_At", EXPECT_EQ(PointsVector_At(list, 1), nullptr));

  auto mat = CopyOf((cv::Mat_<cv::Vec3f>(1, 2) << cv::Vec3f(1, 2, 3), cv::Vec3f(4, 5, 6)));
  // Each three-channel float element becomes one point, so the second one ends in 6.
  Point3fVector* p3 = Point3fVector_NewFromMat(mat.get());
  ASSERT_EQ(Point3fVector_Size(p3), 2);
  EXPECT_EQ(Point3fVector_At(p3, 1).z, 6.f);
  // A matrix of another element type is refused.
  EXPECT_REPORTED("PointVector_NewFromMat", EXPECT_EQ(PointVector_NewFromMat(mat.get()), nullptr));

  Point3fVector_Close(p3);
  Point2fVector_Close(floats);
  PointsVector_Close(list);
}

TEST(CoreRandom, NextFollowsMultiplyWithCarryAndRandUIsUniform) {
  SetRNGSeed(12345);
  const uint64_t state = 12345;
  // One step of multiply-with-carry: the low half times the multiplier plus the high half, which
  // is the carry. The seed fits in 32 bits, so the carry starts at 0. The value returned is the
  // low 32 bits of the new state.
  const uint64_t next = (state & 0xFFFFFFFFu) * 4164903690u + (state >> 32);
  EXPECT_EQ(RNG_Next(TheRNG()), static_cast<uint32_t>(next));

  struct Case {
    const char* name;
    // Both generators share this signature, but the scalars mean lower and upper limit for RandU
    // and mean and deviation for RandN.
    void (*fill)(cv::Mat*, Scalar, Scalar);
    Scalar a, b;
    bool allInTenToTwenty;
  };
  const std::vector<Case> cases{
      // Uniform in [10, 20).
      {"RandU", RandU, {10, 0, 0, 0}, {20, 0, 0, 0}, true},
      // Normal with mean 15 and deviation 5: 10 000 draws reach beyond [10, 20).
      {"RandN", RandN, {15, 0, 0, 0}, {5, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Own(Mat_NewWithSize(100, 100, CV_32F));
    c.fill(m.get(), c.a, c.b);
    double lo = 0, hi = 0;
    // The positions are not needed, and null skips them.
    Mat_MinMaxIdx(m.get(), &lo, &hi, nullptr, nullptr);
    // One expression covers both cases: the extremes must stay in range for the uniform fill and
    // must leave it for the normal one, whose range is just one deviation either side of the mean.
    EXPECT_EQ(lo >= 10 && hi < 20, c.allInTenToTwenty) << lo << " " << hi;
    // The mean of 10 000 draws varies by about 0.03 for the uniform fill and 0.05 for the normal
    // one, so 0.5 leaves a margin of ten times or more.
    EXPECT_NEAR(Mat_Mean(m.get()).val1, 15, 0.5);
  }
}

TEST(CoreRecords, ByteVectorTermCriteriaAndVersion) {
  StdByteVector storage{};
  // The storage is set up before its length is read and freed after use, in that order.
  StdByteVectorInitialize(&storage);
  EXPECT_EQ(StdByteVectorLen(&storage), 0u);
  StdByteVectorFree(&storage);

  cv::TermCriteria* tc = TermCriteria_New(cv::TermCriteria::COUNT, 7, 0.5);
  EXPECT_EQ(tc->maxCount, 7);
  EXPECT_EQ(tc->epsilon, 0.5);

  // The length is passed explicitly, and the copy is read back with it instead of relying on a
  // terminating zero.
  ByteArray copy = toByteArray("abc", 3);
  EXPECT_EQ(std::string(copy.data, 3), "abc");
  ByteArray_Release(copy);

  EXPECT_STREQ(openCVVersion(), CV_VERSION);
  // Compares the two pointers, not the text: repeated calls must return the same string and not a
  // new allocation each time.
  EXPECT_EQ(openCVVersion(), openCVVersion());
  EXPECT_GT(GetTickFrequency(), 0);
  EXPECT_GT(GetCVTickCount(), 0);
}

// One broken precondition: operands of different sizes.
TEST(CoreFailures, SizeMismatchIsReportedAndLeavesTheOutput) {
  auto a = Own(Mat_NewWithSize(2, 2, CV_8U));
  auto b = Own(Mat_NewWithSize(3, 3, CV_8U));
  // A recognisable value in a 1x1 output: if the failing call reallocated or wrote it, the size or
  // the 42 would change.
  auto dst = CopyOf(cv::Mat(1, 1, CV_8U, cv::Scalar(42)));
  EXPECT_REPORTED("Mat_Add", Mat_Add(a.get(), b.get(), dst.get()));
  EXPECT_EQ(Elements<uchar>(*dst), std::vector<uchar>{42});
}

// The decomposition family's broken precondition: an integer matrix.
TEST(SvdFailures, IntegerMatrixIsReported) {
  // The decomposition takes float or double elements, so CV_32S breaks its precondition whatever
  // the values are.
  auto ints = Own(Mat_NewWithSize(2, 2, CV_32S));
  auto w = NewEmpty(), u = NewEmpty(), vt = NewEmpty();
  EXPECT_REPORTED("SVD_Compute", SVD_Compute(ints.get(), w.get(), u.get(), vt.get()));
  // The first output is still empty, so the failure came before a result was stored there.
  EXPECT_TRUE(Mat_Empty(w.get()));
}

}  // namespace
}  // namespace cvbind::wrap
