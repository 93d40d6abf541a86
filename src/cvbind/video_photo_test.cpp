// The motion-analysis and photo families.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "cvbind/core.h"
#include "cvbind/photo.h"
#include "cvbind/wrapper_test_helpers.h"
#include "cvbind/video.h"

namespace cvbind::wrap {
namespace {

// Reads the top left element, which is the whole content of the 1 × 1 matrices below. The matrix
// must hold 32-bit floats.
float Value(cv::Mat* m) { return Mat_GetFloat(m, 0, 0); }

// One state, one measurement: x' = x, z = x; Q = 0, R = 1, P0 = 1, x0 = 0.
// Predict keeps x = 0 and P = 1; a measurement of 2 gives the gain 1 / (1 + 1)
// = 0.5, the state 0 + 0.5 × 2 = 1 and the error covariance 0.5.
TEST(Kalman, OneStepHasKnownValues) {
  cv::KalmanFilter* kf = KalmanFilter_New(1, 1);
  // One matrix can serve as transition, measurement and measurement noise at once because predict
  // and correct only read those three.
  auto one = CopyOf(cv::Mat(1, 1, CV_32F, cv::Scalar(1)));
  auto zero = CopyOf(cv::Mat(1, 1, CV_32F, cv::Scalar(0)));
  KalmanFilter_SetTransitionMatrix(kf, one.get());
  KalmanFilter_SetMeasurementMatrix(kf, one.get());
  KalmanFilter_SetProcessNoiseCov(kf, zero.get());
  KalmanFilter_SetMeasurementNoiseCov(kf, one.get());
  // The posterior covariance and state get matrices of their own, since the filter writes to them;
  // sharing one or zero would alter the model as it runs. The temporary handle closes at the end
  // of the statement, while the filter's share keeps the elements.
  KalmanFilter_SetErrorCovPost(kf, CopyOf(cv::Mat(1, 1, CV_32F, cv::Scalar(1))).get());
  KalmanFilter_SetStatePost(kf, CopyOf(cv::Mat(1, 1, CV_32F, cv::Scalar(0))).get());

  auto predicted = Own(KalmanFilter_Predict(kf));
  EXPECT_EQ(Value(predicted.get()), 0);
  auto measurement = CopyOf(cv::Mat(1, 1, CV_32F, cv::Scalar(2)));
  auto corrected = Own(KalmanFilter_Correct(kf, measurement.get()));
  EXPECT_FLOAT_EQ(Value(corrected.get()), 1);
  EXPECT_FLOAT_EQ(Value(Own(KalmanFilter_GetGain(kf)).get()), 0.5);
  EXPECT_FLOAT_EQ(Value(Own(KalmanFilter_GetErrorCovPost(kf)).get()), 0.5);
  // The earlier handle shares the predicted state, so it shows the next prediction.
  auto again = Own(KalmanFilter_Predict(kf));
  // The second prediction carries the corrected state forward: 1 × 1 = 1.
  EXPECT_FLOAT_EQ(Value(again.get()), 1);
  EXPECT_FLOAT_EQ(Value(predicted.get()), 1);
  KalmanFilter_Close(kf);
  EXPECT_FLOAT_EQ(Value(corrected.get()), 1);  // the handle keeps the elements
}

TEST(Kalman, NewFilterMatricesAndTheirLifetime) {
  cv::KalmanFilter* kf = KalmanFilter_New(4, 2);
  auto transition = Own(KalmanFilter_GetTransitionMatrix(kf));
  auto control = Own(KalmanFilter_GetControlMatrix(kf));
  auto measurement = Own(KalmanFilter_GetMeasurementMatrix(kf));
  // The filter is closed before the checks, so they read elements that only the three handles
  // still hold.
  KalmanFilter_Close(kf);
  EXPECT_EQ(Mat_Type(transition.get()), CV_32F);
  // A new filter starts with the identity as its transition matrix.
  EXPECT_EQ(Elements<float>(*transition), Elements<float>(cv::Mat::eye(4, 4, CV_32F)));
  // KalmanFilter_New passes 0 control parameters, so no control matrix is allocated.
  EXPECT_TRUE(Mat_Empty(control.get()));
  // The measurement matrix has a row per measurement and a column per state, here 2 × 4.
  EXPECT_EQ(Mat_Rows(measurement.get()), 2);
  EXPECT_EQ(Mat_Cols(measurement.get()), 4);

  // One control parameter makes the control matrix exist, so its element type can be checked.
  cv::KalmanFilter* doubles = KalmanFilter_NewWithParams(2, 1, 1, CV_64F);
  EXPECT_EQ(Mat_Type(Own(KalmanFilter_GetControlMatrix(doubles)).get()), CV_64F);
  // The same object is set up again with other sizes and another type; its state grows from 2 rows
  // to 3.
  KalmanFilter_InitWithParams(doubles, 3, 1, 0, CV_32F);
  EXPECT_EQ(Mat_Rows(Own(KalmanFilter_GetStatePre(doubles)).get()), 3);
  for (auto getter : {KalmanFilter_GetTemp1, KalmanFilter_GetTemp5}) EXPECT_NE(Own(getter(doubles)), nullptr);
  KalmanFilter_Close(doubles);
}

// One broken precondition: a measurement of the wrong size.
TEST(Kalman, WrongMeasurementSizeIsReported) {
  cv::KalmanFilter* kf = KalmanFilter_New(4, 2);
  // Own closes the returned handle at once; only the prediction inside the filter is needed.
  Own(KalmanFilter_Predict(kf));
  // The filter has two measurements and expects 2 × 1, so three rows do not fit.
  auto wrong = Own(Mat_NewWithSize(3, 1, CV_32F));
  // A non-null start value, never dereferenced, shows that the null checked below came from the
  // wrapper.
  cv::Mat* corrected = reinterpret_cast<cv::Mat*>(1);
  EXPECT_REPORTED("KalmanFilter_Correct", corrected = KalmanFilter_Correct(kf, wrong.get()));
  EXPECT_EQ(corrected, nullptr);
  KalmanFilter_Close(kf);
}

// A textured frame with a bright square at (x, y).
cv::Mat Frame(int x, int y) {
  cv::Mat img(96, 96, CV_8U);
  // The fixed seed gives each frame the same background, so between two frames only the square and
  // its disc move.
  cv::RNG rng(7);
  rng.fill(img, cv::RNG::UNIFORM, 40, 90);
  cv::GaussianBlur(img, img, cv::Size(5, 5), 0);
  cv::rectangle(img, cv::Rect(x, y, 20, 20), cv::Scalar(250), -1);
  // The dark disc gives the evenly bright square some structure at its centre, where the flow test
  // looks.
  cv::circle(img, cv::Point(x + 10, y + 10), 4, cv::Scalar(0), -1);
  return img;
}

TEST(Motion, BackgroundSubtractorsMarkOnlyWhatIsNew) {
  struct Case {
    const char* name;
    void (*run)(const std::vector<cv::Mat*>&, cv::Mat*);
  };
  const std::vector<Case> cases{
      {"MOG2", [](const std::vector<cv::Mat*>& frames, cv::Mat* mask) {
         // Shadow detection is off because shadow pixels get a non-zero grey mark, which the count
         // below would include.
         auto* b = BackgroundSubtractorMOG2_CreateWithParams(500, 16, false);
         // Each call overwrites the mask, so what remains belongs to the last frame.
         for (auto* f : frames) BackgroundSubtractorMOG2_Apply(b, f, mask);
         BackgroundSubtractorMOG2_Close(b);
       }},
      {"KNN", [](const std::vector<cv::Mat*>& frames, cv::Mat* mask) {
         auto* b = BackgroundSubtractorKNN_CreateWithParams(500, 400, false);
         for (auto* f : frames) BackgroundSubtractorKNN_Apply(b, f, mask);
         BackgroundSubtractorKNN_Close(b);
       }},
  };
  auto still = CopyOf(cv::Mat(64, 64, CV_8U, cv::Scalar(60)));
  cv::Mat moved = still->clone();
  cv::rectangle(moved, cv::Rect(20, 20, 10, 10), cv::Scalar(240), -1);
  auto last = CopyOf(moved);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list repeats one handle 20 times to teach the model the still scene; the changed frame
    // comes last.
    std::vector<cv::Mat*> frames(20, still.get());
    frames.push_back(last.get());
    auto mask = NewEmpty();
    c.run(frames, mask.get());
    // The new square covers 10 × 10 = 100 pixels, and nothing else differs from the still frame.
    EXPECT_EQ(Mat_CountNonZero(mask.get()), 100);
    EXPECT_EQ(Mat_GetUChar(mask.get(), 25, 25), 255);
  }
  BackgroundSubtractorMOG2_Close(BackgroundSubtractorMOG2_Create());
  BackgroundSubtractorKNN_Close(BackgroundSubtractorKNN_Create());
}

TEST(Motion, FlowAndAlignmentSeeAKnownShift) {
  auto prev = CopyOf(Frame(30, 30));
  // The square moves by 3 to the right and 1 down, the shift that all three methods below must
  // find.
  auto next = CopyOf(Frame(33, 31));

  // With its corner at (30, 30) and side 20, the square has its centre at (40, 40).
  auto prevPts = CopyOf((cv::Mat_<cv::Point2f>(1, 1) << cv::Point2f(40, 40)));
  auto nextPts = NewEmpty(), status = NewEmpty(), err = NewEmpty();
  CalcOpticalFlowPyrLK(prev.get(), next.get(), prevPts.get(), nextPts.get(), status.get(), err.get());
  // Without status 1 the point in nextPts has no meaning, so the test stops here.
  ASSERT_EQ(Mat_GetUChar(status.get(), 0, 0), 1);
  // The expected position is (40 + 3, 40 + 1) = (43, 41).
  EXPECT_NEAR(nextPts->at<cv::Point2f>(0).x, 43, 0.3);
  EXPECT_NEAR(nextPts->at<cv::Point2f>(0).y, 41, 0.3);

  auto flow = NewEmpty();
  CalcOpticalFlowFarneback(prev.get(), next.get(), flow.get(), 0.5, 3, 15, 3, 5, 1.2, 0);
  const cv::Vec2f centre = flow->at<cv::Vec2f>(40, 40);
  EXPECT_NEAR(centre[0], 3, 0.5);
  EXPECT_NEAR(centre[1], 1, 0.5);

  // The identity stands for no shift; the search has to find the translation in the last column.
  auto warp = CopyOf(cv::Mat::eye(2, 3, CV_32F));
  cv::TermCriteria* criteria = TermCriteria_New(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-6);
  auto noMask = NewEmpty();
  const double rho = FindTransformECC(prev.get(), next.get(), warp.get(), cv::MOTION_TRANSLATION, criteria,
                                      noMask.get(), 5);
  EXPECT_GT(rho, 0.9);
  // The warp maps template coordinates to input coordinates, so the shift appears with a positive
  // sign.
  EXPECT_NEAR(warp->at<float>(0, 2), 3, 0.3);
  EXPECT_NEAR(warp->at<float>(1, 2), 1, 0.3);
}

// A 24 × 24 noise patch at (x, 30) on grey.
cv::Mat PatchAt(int x) {
  cv::Mat img(96, 96, CV_8UC3, cv::Scalar::all(128));
  cv::Mat patch(24, 24, CV_8UC3);
  // The generator is made anew with the same seed on each call, so the patch is identical at every
  // x.
  cv::RNG(7).fill(patch, cv::RNG::UNIFORM, 0, 255);
  // The region is a view into img of the patch's size and type, so the copy lands in img itself.
  patch.copyTo(img(cv::Rect(x, 30, 24, 24)));
  return img;
}

// Where the tracker places the box depends on its random sampling; that it
// always writes a box of the target's size does not.
TEST(Motion, TrackerWritesTheBoxOnEveryUpdate) {
  cv::Ptr<cv::Tracker>* tracker = TrackerMIL_Create();
  auto first = CopyOf(PatchAt(30));
  EXPECT_TRUE(Tracker_Init(tracker, first.get(), {30, 30, 24, 24}));
  for (int x : {32, 34}) {
    auto moved = CopyOf(PatchAt(x));
    // The impossible start values make the size checks fail if the update leaves the box
    // unwritten.
    Rect box{-1, -1, -1, -1};
    // The return value is not checked, because whether the target counts as found depends on the
    // sampling too.
    Tracker_Update(tracker, moved.get(), &box);
    EXPECT_EQ(box.width, 24);
    EXPECT_EQ(box.height, 24);
    EXPECT_TRUE(box.x >= 0 && box.y >= 0 && box.x + 24 <= 96 && box.y + 24 <= 96);
  }
  TrackerMIL_Close(tracker);
}

TEST(Photo, ExposureFusionOfATinyStack) {
  cv::Mat base(8, 8, CV_8UC3);
  cv::randu(base, 60, 200);
  auto same1 = CopyOf(base), same2 = CopyOf(base), same3 = CopyOf(base);
  cv::Mat* stack[] = {same1.get(), same2.get(), same3.get()};
  auto* merge = MergeMertens_Create();
  auto fused = NewEmpty();
  // The record only borrows the local array and its handles, so it must not go to Mats_Close.
  MergeMertens_Process(merge, {stack, 3}, fused.get());
  ASSERT_EQ(Mat_Type(fused.get()), CV_32FC3);
  // Equal exposures fuse to the image itself, scaled to [0, 1].
  cv::Mat expected;
  base.convertTo(expected, CV_32F, 1 / 255.0);
  // NORM_INF takes the largest difference of any element, so no single value may be off by 1e-3 or
  // more.
  EXPECT_LT(cv::norm(*fused, expected, cv::NORM_INF), 1e-3);

  auto dark = CopyOf(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(30)));
  auto mid = CopyOf(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(128)));
  auto bright = CopyOf(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(240)));
  cv::Mat* exposures[] = {dark.get(), mid.get(), bright.get()};
  MergeMertens_Process(merge, {exposures, 3}, fused.get());
  // The well-exposed middle image weighs most.
  EXPECT_NEAR(Mat_Mean(fused.get()).val1, 128 / 255.0, 0.1);
  MergeMertens_Close(merge);

  auto* align = AlignMTB_Create();
  Mats aligned{};
  AlignMTB_Process(align, {exposures, 3}, &aligned);
  // The loop below relies on this length, hence an assertion that ends the test.
  ASSERT_EQ(aligned.length, 3);
  for (int i = 0; i < aligned.length; ++i) {
    EXPECT_EQ(Mat_Rows(aligned.mats[i]), 8);
    EXPECT_EQ(Mat_Cols(aligned.mats[i]), 8);
    // Each matrix is closed while the array still exists; after Mats_Close the handles could no
    // longer be read.
    Mat_Close(aligned.mats[i]);
  }
  Mats_Close(aligned);
  AlignMTB_Close(align);
}

TEST(Photo, DenoisingDefaultsAndInpainting) {
  auto noisy = CopyOf(Frame(30, 30));
  auto byDefault = NewEmpty(), explicitly = NewEmpty();
  FastNlMeansDenoising(noisy.get(), byDefault.get());
  // Strength 3, template window 7 and search window 21 are the library's own defaults, so both
  // results must agree in every pixel.
  FastNlMeansDenoisingWithParams(noisy.get(), explicitly.get(), 3, 7, 21);
  EXPECT_EQ(Elements<uchar>(*byDefault), Elements<uchar>(*explicitly));

  // A hole in a flat grey image is filled with the grey.
  auto flat = CopyOf(cv::Mat(32, 32, CV_8U, cv::Scalar(90)));
  // The hole is painted 255, far from the grey 90, so a pixel left unfilled would fail the check.
  cv::rectangle(*flat, cv::Rect(12, 12, 6, 6), cv::Scalar(255), -1);
  auto mask = CopyOf(cv::Mat(32, 32, CV_8U, cv::Scalar(0)));
  // Non-zero mask pixels are the ones to fill; the rectangle matches the hole exactly.
  cv::rectangle(*mask, cv::Rect(12, 12, 6, 6), cv::Scalar(255), -1);
  auto filled = NewEmpty();
  PhotoInpaint(flat.get(), mask.get(), filled.get(), 3, cv::INPAINT_TELEA);
  EXPECT_NEAR(Mat_GetUChar(filled.get(), 15, 15), 90, 2);
}

// One broken precondition: fusing an empty list.
TEST(Photo, EmptyStackIsReported) {
  auto* merge = MergeMertens_Create();
  // The preset 5 shows that the failed call leaves the output as it was.
  auto out = CopyOf(cv::Mat(1, 1, CV_8U, cv::Scalar(5)));
  EXPECT_REPORTED("MergeMertens_Process", MergeMertens_Process(merge, {nullptr, 0}, out.get()));
  EXPECT_EQ(Elements<uchar>(*out), std::vector<uchar>{5});
  MergeMertens_Close(merge);
}

}  // namespace
}  // namespace cvbind::wrap
