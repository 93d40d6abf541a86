// The object-detection, square-marker and camera-calibration families.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <set>

#include "cvbind/aruco.h"
#include "cvbind/calib3d.h"
#include "cvbind/objdetect.h"
#include "cvbind/wrapper_test_helpers.h"

namespace cvbind::wrap {
namespace {

// A QR code of text, 8 pixels a module, with a quiet zone.
cv::Mat QrImage(const std::string& text) {
  cv::Mat code;
  // The encoder's output is enlarged below, so the detector gets modules several pixels wide
  // instead of single dots.
  cv::QRCodeEncoder::create()->encode(text, code);
  cv::Mat big;
  // Nearest neighbour only repeats pixels, so module edges stay pure black on white; an
  // interpolating mode would blur them with greys.
  cv::resize(code, big, code.size() * 8, 0, 0, cv::INTER_NEAREST);
  // At 8 pixels a module, 40 pixels add five white modules on each side, more than the four a QR
  // code's quiet zone needs.
  cv::copyMakeBorder(big, big, 40, 40, 40, 40, cv::BORDER_CONSTANT, cv::Scalar(255));
  return big;
}

// Debian's OpenCV 4.6 is built without the QR decoder (quirc): codes are
// found, and decoding gives "" (with a notice from the library on standard
// output). Where a decoder is present, the texts must come back.
bool QrDecoderPresent() {
  cv::Mat points;
  // The probe asks the library directly, not the wrapper, so a wrapper that loses texts fails the
  // test instead of lowering its expectations.
  return !cv::QRCodeDetector().detectAndDecode(QrImage("probe"), points).empty();
}

// One detector goes through three scenes: a single code, a blank image and a pair of codes. The
// points matrix is reused throughout, so its size is checked right after the detection that filled
// it.
TEST(ObjDetect, QrCodesAreFoundAndDecodedWhereTheLibraryCan) {
  const bool decodes = QrDecoderPresent();
  auto* qr = QRCodeDetector_New();
  auto img = CopyOf(QrImage("hello"));
  auto points = NewEmpty(), straight = NewEmpty();
  EXPECT_TRUE(QRCodeDetector_Detect(qr, img.get(), points.get()));
  // Total counts elements, not channels: one code gives four corner points.
  EXPECT_EQ(Mat_Total(points.get()), 4);
  const char* text = QRCodeDetector_DetectAndDecode(qr, img.get(), points.get(), straight.get());
  EXPECT_STREQ(text, decodes ? "hello" : "");
  // Comparing with the earlier pointer checks two things: both functions give the same text, and
  // the first result is still readable after a second call.
  EXPECT_STREQ(QRCodeDetector_Decode(qr, img.get(), points.get(), straight.get()), text);

  auto blank = CopyOf(cv::Mat(200, 200, CV_8U, cv::Scalar(255)));
  const char* none = QRCodeDetector_DetectAndDecode(qr, blank.get(), points.get(), straight.get());
  EXPECT_EQ(none[0], '\0');
  EXPECT_STREQ(text, decodes ? "hello" : "");  // earlier texts stay readable

  // The 77s are sentinels. A failed call must leave both records alone, so clearing them to 0
  // would be caught as surely as filling them.
  CStrings decoded{nullptr, 77};
  Mats codes{nullptr, 77};
  EXPECT_FALSE(QRCodeDetector_DetectMulti(qr, blank.get(), points.get()));
  EXPECT_FALSE(QRCodeDetector_DetectAndDecodeMulti(qr, blank.get(), &decoded, points.get(), &codes));
  EXPECT_EQ(decoded.length, 77);
  EXPECT_EQ(codes.length, 77);

  cv::Mat two;
  // hconcat needs equal heights, which holds because both short texts give codes of one size. The
  // two 40-pixel margins meet, leaving at least 80 white pixels between the codes.
  cv::hconcat(QrImage("left"), QrImage("right"), two);
  auto pair = CopyOf(two);
  EXPECT_TRUE(QRCodeDetector_DetectMulti(qr, pair.get(), points.get()));
  // Two codes with four corners each.
  EXPECT_EQ(Mat_Total(points.get()), 8);
  ASSERT_TRUE(QRCodeDetector_DetectAndDecodeMulti(qr, pair.get(), &decoded, points.get(), &codes));
  // Fatal on mismatch, because the next line reads strs[0] and strs[1].
  ASSERT_EQ(decoded.length, 2);
  // A set, because the order in which the codes are found is not part of the expectation. Without
  // a decoder both texts are "" and collapse into one element, which is why the length is checked
  // separately.
  std::set<std::string> texts{decoded.strs[0], decoded.strs[1]};
  const std::set<std::string> want = decodes ? std::set<std::string>{"left", "right"} : std::set<std::string>{""};
  EXPECT_EQ(texts, want);
  // Without a decoder the texts array still has one entry per code, but no straightened images
  // come back.
  EXPECT_EQ(codes.length, decodes ? 2 : 0);
  // The matrices go first: their pointers are read from the array that Mats_Close then releases.
  for (int i = 0; i < codes.length; ++i) Mat_Close(codes.mats[i]);
  Mats_Close(codes);
  CStrings_Close(decoded);
  QRCodeDetector_Close(qr);
}

TEST(ObjDetect, PeopleDetectorAndRectangleGrouping) {
  auto coefficients = Own(HOG_GetDefaultPeopleDetector());
  EXPECT_EQ(Mat_Cols(coefficients.get()), 1);
  EXPECT_EQ(Mat_Type(coefficients.get()), CV_32F);
  // The 3780 follow from the default descriptor: (64 - 16) / 8 + 1 = 7 block positions across and
  // (128 - 16) / 8 + 1 = 15 down, each with 4 cells of 9 bins, so 105 × 36 = 3780.
  EXPECT_EQ(Mat_Rows(coefficients.get()), 3781);  // 3780 weights for 64 × 128 windows and a bias
  auto* hog = HOGDescriptor_New();
  // Must come before detection, and the coefficient count has to fit the descriptor's window
  // layout.
  HOGDescriptor_SetSVMDetector(hog, coefficients.get());
  // 96 wide and 160 high, so the 64 × 128 window fits and is really evaluated; uniform grey has no
  // gradients that could look like a person.
  auto flat = CopyOf(cv::Mat(160, 96, CV_8UC3, cv::Scalar::all(128)));
  Rects people = HOGDescriptor_DetectMultiScale(hog, flat.get());
  EXPECT_EQ(people.length, 0);
  Rects_Close(people);
  HOGDescriptor_Close(hog);

  struct Case {
    const char* name;
    std::vector<Rect> in;
    int threshold;
    std::vector<std::tuple<int, int, int, int>> want;
  };
  // In the second case eps 0.2 allows edges of 20 × 20 rectangles to differ by 0.2 × (20 + 20) / 2
  // = 4 pixels, so x = 10, 12 and 14 form one group with mean 12. A group survives only with more
  // members than the threshold: 3 > 1 stays, the lone rectangle's 1 does not.
  const std::vector<Case> cases{
      {"threshold 0 keeps a lone rectangle", {{3, 4, 10, 20}}, 0, {{3, 4, 10, 20}}},
      {"a cluster of three becomes its mean; the lone one goes",
       {{10, 10, 20, 20}, {12, 10, 20, 20}, {14, 10, 20, 20}, {100, 100, 5, 5}},
       1,
       {{12, 10, 20, 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mutable copy, since the cases are const and the Rects record takes a plain pointer. The
    // record only borrows this vector's storage; the result is a separate array with its own
    // Rects_Close.
    auto in = c.in;
    Rects out = GroupRectangles({in.data(), static_cast<int32_t>(in.size())}, c.threshold, 0.2);
    // Tuples bring their own equality, so the whole result is compared at once, including its
    // length and order.
    std::vector<std::tuple<int, int, int, int>> got;
    for (int i = 0; i < out.length; ++i) {
      got.emplace_back(out.rects[i].x, out.rects[i].y, out.rects[i].width, out.rects[i].height);
    }
    EXPECT_EQ(got, c.want);
    Rects_Close(out);
  }
}

// One broken precondition: detecting with a classifier that loaded nothing.
TEST(ObjDetect, EmptyClassifierIsReported) {
  auto* cascade = CascadeClassifier_New();
  EXPECT_EQ(CascadeClassifier_Load(cascade, "/nonexistent/cascade.xml"), 0);
  auto img = Own(Mat_NewWithSize(50, 50, CV_8U));
  // A deliberately bogus pointer and length, never dereferenced: the null and 0 checked below can
  // then come only from the returned record.
  Rects found{reinterpret_cast<Rect*>(1), 5};
  // The expected name is the WithParams one although the short form is called, because the short
  // form forwards and the failure is reported where the library call is made.
  EXPECT_REPORTED("CascadeClassifier_DetectMultiScaleWithParams",
                  found = CascadeClassifier_DetectMultiScale(cascade, img.get()));
  EXPECT_EQ(found.rects, nullptr);
  EXPECT_EQ(found.length, 0);
  CascadeClassifier_Close(cascade);
}

// Marker id 7 of the 4 × 4 dictionary, 100 pixels, at (50, 50) on white.
MatHandle MarkerScene() {
  auto marker = NewEmpty();
  // The final 1 is the border width in cells, so the marker is 4 + 2 = 6 cells across its 100
  // pixels.
  ArucoGenerateImageMarker(cv::aruco::DICT_4X4_50, 7, 100, marker.get(), 1);
  cv::Mat scene(200, 200, CV_8U, cv::Scalar(255));
  // The region is a view of the scene's own pixels. Size and type match the marker, so copyTo
  // writes into it; with a mismatch it would allocate new storage and leave the scene white.
  marker->copyTo(scene(cv::Rect(50, 50, 100, 100)));
  return CopyOf(scene);
}

// Follows a marker through generation, detection and drawing, then repeats the detection on a
// scene without one, using the same vectors to show that old results are replaced.
TEST(Aruco, AMarkerDrawnIsDetectedBackWithItsId) {
  auto scene = MarkerScene();
  ArucoDetector* detector = ArucoDetector_New();
  Points2fVector* corners = Points2fVector_New();
  Points2fVector* rejected = Points2fVector_New();
  IntVector ids{};
  ArucoDetector_DetectMarkers(detector, scene.get(), corners, &ids, rejected);
  // Fatal on mismatch, since ids.val[0] and the first corner list are read next.
  ASSERT_EQ(ids.length, 1);
  EXPECT_EQ(ids.val[0], 7);
  ASSERT_EQ(Points2fVector_Size(corners), 1);
  Point2fVector* four = Points2fVector_At(corners, 0);
  ASSERT_EQ(Point2fVector_Size(four), 4);
  // Corners run clockwise from the marker's own top left. It covers pixels 50 to 50 + 100 - 1 =
  // 149, so corner 0 has x near 50 and corner 2 has y near 149.
  EXPECT_NEAR(Point2fVector_At(four, 0).x, 50, 1);
  EXPECT_NEAR(Point2fVector_At(four, 2).y, 149, 1);

  // Drawn in the colour's first three values.
  auto colour = CopyOf(cv::Mat(200, 200, CV_8UC3, cv::Scalar::all(255)));
  ArucoDrawDetectedMarkers(colour.get(), corners, ids, {255, 0, 0, 255});
  cv::Mat blue;
  // Both bounds are equal, so only pure blue in BGR order counts. The outline of a marker with
  // 100-pixel sides has roughly 400 such pixels, well above the limit of 100.
  cv::inRange(*colour, cv::Scalar(255, 0, 0), cv::Scalar(255, 0, 0), blue);
  EXPECT_GT(cv::countNonZero(blue), 100);
  // Released before ids is reused: the next detection puts a new array in the record, and the old
  // pointer would be lost.
  IntVector_Close(ids);

  // Nothing to find: both lists empty, a new empty id array.
  auto blank = Own(Mat_NewWithSize(200, 200, CV_8U));
  ArucoDetector_DetectMarkers(detector, blank.get(), corners, &ids, rejected);
  // The vector held one marker before this call, so 0 shows that it was cleared and not appended
  // to.
  EXPECT_EQ(Points2fVector_Size(corners), 0);
  EXPECT_EQ(ids.length, 0);
  EXPECT_NE(ids.val, nullptr);
  IntVector_Close(ids);

  Points2fVector_Close(corners);
  Points2fVector_Close(rejected);
  ArucoDetector_Close(detector);
}

TEST(Aruco, DetectorsKeepCopiesOfTheirDictionaryAndParameters) {
  auto scene = MarkerScene();
  // Qualified: with the library's enum, lookup would also find cv::aruco's own
  // function of this name.
  ArucoDictionary* fourByFour = wrap::getPredefinedDictionary(cv::aruco::DICT_4X4_50);
  ArucoDictionary* fiveByFive = wrap::getPredefinedDictionary(cv::aruco::DICT_5X5_50);
  ArucoDetectorParameters* params = ArucoDetectorParameters_Create();
  ArucoDetector* before = ArucoDetector_NewWithParams(fourByFour, params);
  // A marker perimeter of at least 3 × 200 pixels: the 400-pixel marker is too small.
  ArucoDetectorParameters_SetMinMarkerPerimeterRate(params, 3);
  ArucoDetector* after = ArucoDetector_NewWithParams(fourByFour, params);
  // Restored before any detection runs. If the second detector shared params, it would see 0.03
  // now and find the marker; finding none proves it kept the 3.
  ArucoDetectorParameters_SetMinMarkerPerimeterRate(params, 0.03);
  // Built with the restored rate, so it differs from the first detector only in its dictionary.
  ArucoDetector* otherDictionary = ArucoDetector_NewWithParams(fiveByFive, params);
  struct Case {
    const char* name;
    ArucoDetector* detector;
    int found;
  };
  // Detection runs only after every change to params, and each pass closes its own detector.
  for (const auto& c : {Case{"made before the change", before, 1}, Case{"made after it", after, 0},
                        Case{"5 × 5 dictionary", otherDictionary, 0}}) {
    SCOPED_TRACE(c.name);
    Points2fVector* corners = Points2fVector_New();
    Points2fVector* rejected = Points2fVector_New();
    IntVector ids{};
    ArucoDetector_DetectMarkers(c.detector, scene.get(), corners, &ids, rejected);
    EXPECT_EQ(ids.length, c.found);
    IntVector_Close(ids);
    Points2fVector_Close(corners);
    Points2fVector_Close(rejected);
    ArucoDetector_Close(c.detector);
  }
}

// Reads every default from a new record, then writes values chosen to reveal a field that is
// narrower or wider than expected.
TEST(Aruco, ParameterRecordHoldsTheDefaultsAndTheirWidths) {
  ArucoDetectorParameters* p = ArucoDetectorParameters_Create();
  EXPECT_EQ(ArucoDetectorParameters_GetAdaptiveThreshWinSizeMin(p), 3);
  EXPECT_EQ(ArucoDetectorParameters_GetAdaptiveThreshWinSizeMax(p), 23);
  EXPECT_EQ(ArucoDetectorParameters_GetAdaptiveThreshWinSizeStep(p), 10);
  EXPECT_EQ(ArucoDetectorParameters_GetAdaptiveThreshConstant(p), 7);
  // Exact comparison on purpose: a rate that passed through a float would come back as about
  // 0.0299999993 and differ from the double 0.03.
  EXPECT_EQ(ArucoDetectorParameters_GetMinMarkerPerimeterRate(p), 0.03);
  EXPECT_EQ(ArucoDetectorParameters_GetMaxMarkerPerimeterRate(p), 4);
  EXPECT_EQ(ArucoDetectorParameters_GetPolygonalApproxAccuracyRate(p), 0.03);
  EXPECT_EQ(ArucoDetectorParameters_GetMinCornerDistanceRate(p), 0.05);
  EXPECT_EQ(ArucoDetectorParameters_GetMinDistanceToBorder(p), 3);
  EXPECT_EQ(ArucoDetectorParameters_GetMinMarkerDistanceRate(p), 0.125);
  EXPECT_EQ(ArucoDetectorParameters_GetCornerRefinementMethod(p), 0);
  EXPECT_EQ(ArucoDetectorParameters_GetCornerRefinementWinSize(p), 5);
  EXPECT_EQ(ArucoDetectorParameters_GetCornerRefinementMaxIterations(p), 30);
  EXPECT_EQ(ArucoDetectorParameters_GetCornerRefinementMinAccuracy(p), 0.1);
  EXPECT_EQ(ArucoDetectorParameters_GetMarkerBorderBits(p), 1);
  EXPECT_EQ(ArucoDetectorParameters_GetPerspectiveRemovePixelPerCell(p), 4);
  EXPECT_EQ(ArucoDetectorParameters_GetPerspectiveRemoveIgnoredMarginPerCell(p), 0.13);
  EXPECT_EQ(ArucoDetectorParameters_GetMaxErroneousBitsInBorderRate(p), 0.35);
  EXPECT_EQ(ArucoDetectorParameters_GetMinOtsuStdDev(p), 5);
  EXPECT_EQ(ArucoDetectorParameters_GetErrorCorrectionRate(p), 0.6);
  EXPECT_EQ(ArucoDetectorParameters_GetAprilTagQuadDecimate(p), 0);
  EXPECT_EQ(ArucoDetectorParameters_GetAprilTagQuadSigma(p), 0);
  EXPECT_EQ(ArucoDetectorParameters_GetAprilTagMinClusterPixels(p), 5);
  EXPECT_EQ(ArucoDetectorParameters_GetAprilTagMaxNmaxima(p), 10);
  // Ten degrees in radians, π / 18. This field is a float, hence the float literal and a
  // comparison that tolerates rounding.
  EXPECT_FLOAT_EQ(ArucoDetectorParameters_GetAprilTagCriticalRad(p), 0.17453292f);
  EXPECT_EQ(ArucoDetectorParameters_GetAprilTagMaxLineFitMse(p), 10);
  EXPECT_EQ(ArucoDetectorParameters_GetAprilTagMinWhiteBlackDiff(p), 5);
  EXPECT_EQ(ArucoDetectorParameters_GetAprilTagDeglitch(p), 0);
  EXPECT_FALSE(ArucoDetectorParameters_GetDetectInvertedMarker(p));

  // A fractional value, so a setter or getter that went through an integer would return 9.
  ArucoDetectorParameters_SetAdaptiveThreshConstant(p, 9.5);
  EXPECT_EQ(ArucoDetectorParameters_GetAdaptiveThreshConstant(p), 9.5);
  // 0.5 is exact in binary, so it survives the narrowing to float and can be compared with plain
  // equality.
  ArucoDetectorParameters_SetAprilTagCriticalRad(p, 0.5);
  EXPECT_EQ(ArucoDetectorParameters_GetAprilTagCriticalRad(p), 0.5f);
  ArucoDetectorParameters_SetDetectInvertedMarker(p, true);
  EXPECT_TRUE(ArucoDetectorParameters_GetDetectInvertedMarker(p));
}

// One broken precondition: an image without pixels.
TEST(Aruco, EmptyImageIsReported) {
  ArucoDetector* detector = ArucoDetector_New();
  Points2fVector* corners = Points2fVector_New();
  Points2fVector* rejected = Points2fVector_New();
  // The length 3 is a sentinel: after a reported failure the id record must be as the caller left
  // it.
  IntVector ids{nullptr, 3};
  auto empty = NewEmpty();
  EXPECT_REPORTED("ArucoDetector_DetectMarkers",
                  ArucoDetector_DetectMarkers(detector, empty.get(), corners, &ids, rejected));
  EXPECT_EQ(ids.length, 3);
  Points2fVector_Close(corners);
  Points2fVector_Close(rejected);
  ArucoDetector_Close(detector);
}

// A board of 8 × 6 squares of 20 pixels, 7 × 5 inner corners, with a margin.
cv::Mat Chessboard() {
  // 200 rows by 240 columns: the squares take 120 × 160 and a white margin of 40 surrounds them.
  cv::Mat board(6 * 20 + 80, 8 * 20 + 80, CV_8U, cv::Scalar(255));
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 8; ++c) {
      // Squares with an even r + c are black, starting at the top left; thickness -1 fills the
      // rectangle.
      if ((r + c) % 2 == 0) cv::rectangle(board, cv::Rect(40 + c * 20, 40 + r * 20, 20, 20), cv::Scalar(0), -1);
    }
  }
  return board;
}

TEST(Calib3d, ChessboardCornersAreFound) {
  auto board = CopyOf(Chessboard());
  // The pattern size counts inner corners, columns first: 8 × 6 squares have 7 × 5.
  EXPECT_TRUE(CheckChessboard(board.get(), {7, 5}));
  struct Case {
    const char* name;
    bool (*find)(cv::Mat*, Size, cv::Mat*);
  };
  // Lambdas without captures convert to the plain function pointer, which lets three functions
  // with different parameter lists share one set of checks.
  const std::vector<Case> cases{
      {"FindChessboardCorners", [](cv::Mat* i, Size s, cv::Mat* c) { return FindChessboardCorners(i, s, c, 0); }},
      {"FindChessboardCornersSB", [](cv::Mat* i, Size s, cv::Mat* c) { return FindChessboardCornersSB(i, s, c, 0); }},
      {"FindChessboardCornersSBWithMeta", [](cv::Mat* i, Size s, cv::Mat* c) {
         cv::Mat meta;
         return FindChessboardCornersSBWithMeta(i, s, c, 0, &meta);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto corners = NewEmpty();
    // Fatal on failure, because the corners are read as two-channel floats below.
    ASSERT_TRUE(c.find(board.get(), {7, 5}, corners.get()));
    EXPECT_EQ(Mat_Total(corners.get()), 35);
    // Every corner lies on the grid of square edges, 60 to 180 by 60 to 140.
    for (const auto& p : std::vector<cv::Point2f>(corners->begin<cv::Point2f>(), corners->end<cv::Point2f>())) {
      // remainder gives the signed distance to the nearest multiple of 20: x = 79.6 gives -0.4,
      // where fmod would give 19.6 and fail a good corner.
      EXPECT_NEAR(std::remainder(p.x - 60, 20.f), 0, 1.0f);
      EXPECT_NEAR(std::remainder(p.y - 60, 20.f), 0, 1.0f);
      // The grid check alone would also accept the board's outer edges, such as x = 40 or 200, so
      // the range is limited too.
      EXPECT_TRUE(p.x > 55 && p.x < 185 && p.y > 55 && p.y < 145);
    }
    auto colour = CopyOf(cv::Mat(board->size(), CV_8UC3, cv::Scalar::all(255)));
    DrawChessboardCorners(colour.get(), {7, 5}, corners.get(), true);
    // countNonZero takes one channel only, so the image is viewed as three values per pixel. Fewer
    // than 240 × 200 × 3 = 144000 values still at 255 means something was drawn.
    EXPECT_LT(cv::countNonZero(colour->reshape(1) == 255), colour->total() * 3);
  }
}

TEST(Calib3d, GeometryHasKnownAnswers) {
  auto rvec = CopyOf((cv::Mat_<double>(3, 1) << 0, 0, CV_PI / 2));
  auto rot = NewEmpty();
  Rodrigues(rvec.get(), rot.get());
  // Row by row, a quarter turn about z: the x axis goes to y and the y axis to -x.
  const std::vector<double> quarterTurn{0, -1, 0, 1, 0, 0, 0, 0, 1};
  const auto r = Elements<double>(*rot);
  for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(r[i], quarterTurn[i], 1e-12);

  // to = 2 × from + (5, -3), rotation free.
  Point2fVector from{{0, 0}, {10, 0}, {0, 10}, {10, 10}, {3, 7}};
  Point2fVector to;
  // For example (3, 7) becomes (11, 11).
  for (const auto& p : from) to.emplace_back(2 * p.x + 5, 2 * p.y - 3);
  // The partial estimator allows only rotation, uniform scale and translation. This map is of that
  // kind, so both estimators must reach the same 2 × 3 matrix.
  for (auto estimate : {EstimateAffine2D, EstimateAffinePartial2D}) {
    auto m = Own(estimate(&from, &to));
    const std::vector<double> want{2, 0, 5, 0, 2, -3};
    const auto got = Elements<double>(*m);
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 1e-6);
  }

  // A square seen from 10 units straight ahead comes back with that translation.
  Point3fVector square{{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
  // Focal length 500 and centre (320, 240): with the pose used below, the corner (1, 1, 0) lands
  // at x = 500 × 1.5 / 10 + 320 = 395 and y = 500 × 1 / 10 + 240 = 290.
  auto k = CopyOf((cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1));
  auto noDistortion = CopyOf(cv::Mat::zeros(1, 5, CV_64F));
  Point2fVector seen;
  cv::projectPoints(square, cv::Vec3d(0, 0, 0), cv::Vec3d(0.5, 0, 10), *k, *noDistortion, seen);
  auto pnpR = NewEmpty(), pnpT = NewEmpty();
  ASSERT_TRUE(SolvePnP(&square, &seen, k.get(), noDistortion.get(), pnpR.get(), pnpT.get(), false,
                       cv::SOLVEPNP_ITERATIVE));
  const auto t = Elements<double>(*pnpT);
  EXPECT_NEAR(t[0], 0.5, 1e-6);
  EXPECT_NEAR(t[2], 10, 1e-6);

  // Without distortion (nearly) every pixel is valid: the rectangle is written back.
  Rect valid{-1, -1, -1, -1};
  // The 0 before the second size is the scaling parameter that keeps only valid pixels. The
  // rectangle starts at -1, so the zeros checked below must have been written by the call.
  auto best = Own(GetOptimalNewCameraMatrixWithParams(k.get(), noDistortion.get(), {640, 480}, 0, {640, 480},
                                                      &valid, false));
  EXPECT_EQ(valid.x, 0);
  EXPECT_EQ(valid.y, 0);
  EXPECT_GE(valid.width, 639);
  EXPECT_GE(valid.height, 479);
  EXPECT_EQ(Mat_Rows(best.get()), 3);
}

// Projects a known grid through a known camera, then asks calibration to explain the points; the
// inputs are exact up to float rounding, so the error must be nearly zero.
TEST(Calib3d, CalibrationRecoversTheCamera) {
  // A planar 6 × 4 grid seen from three poses by a known camera.
  Point3fVector grid;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) grid.emplace_back(static_cast<float>(x), static_cast<float>(y), 0.f);
  }
  const cv::Matx33d known(600, 0, 320, 0, 600, 240, 0, 0, 1);
  Points3fVector objects;
  Points2fVector images;
  // Each pair is a rotation vector followed by a translation. The tilts differ because views of a
  // plane from one orientation do not pin down the focal length.
  const cv::Vec3d poses[][2] = {{{0.1, -0.2, 0}, {-2.5, -1.5, 12}},
                                {{-0.3, 0.1, 0.1}, {-2, -2, 10}},
                                {{0.2, 0.3, -0.1}, {-3, -1, 14}}};
  for (const auto& pose : poses) {
    Point2fVector seen;
    cv::projectPoints(grid, pose[0], pose[1], known, cv::noArray(), seen);
    // The same grid is stored once per view, since object and image lists are matched by index.
    objects.push_back(grid);
    images.push_back(seen);
  }
  auto k = CopyOf(cv::Mat(known));
  auto d = CopyOf(cv::Mat::zeros(1, 5, CV_64F));
  auto rvecs = NewEmpty(), tvecs = NewEmpty();
  // The intrinsic-guess flag makes k and d inputs as well as outputs, so both must hold usable
  // values beforehand; here they start at the true camera.
  const double rms = CalibrateCamera(&objects, &images, {640, 480}, k.get(), d.get(), rvecs.get(), tvecs.get(),
                                     cv::CALIB_USE_INTRINSIC_GUESS);
  EXPECT_LT(rms, 1e-3);
  EXPECT_NEAR(k->at<double>(0, 0), 600, 0.5);
  // One rotation per pose.
  EXPECT_EQ(Mat_Rows(rvecs.get()), 3);
}

// One broken precondition: a 2 × 2 matrix is neither a rotation vector nor a matrix.
TEST(Calib3d, WrongShapeIsReported) {
  auto bad = Own(Mat_NewWithSize(2, 2, CV_64F));
  // The single 9 is a sentinel: the reported call must leave its output untouched, in size, type
  // and value.
  auto out = CopyOf(cv::Mat(1, 1, CV_8U, cv::Scalar(9)));
  EXPECT_REPORTED("Rodrigues", Rodrigues(bad.get(), out.get()));
  EXPECT_EQ(Elements<uchar>(*out), std::vector<uchar>{9});
}

}  // namespace
}  // namespace cvbind::wrap
