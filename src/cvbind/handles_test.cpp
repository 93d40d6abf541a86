// Every handle kind and array record of the wrapper layer, made and released
// once: under AddressSanitizer and LeakSanitizer a leak or a double free here
// fails the run. Kinds without a release function (termination criteria,
// marker parameters and dictionaries, QR texts) live until the process ends.

#include <gtest/gtest.h>

#include <functional>

#include "cvbind/aruco.h"
#include "cvbind/convert.h"
#include "cvbind/core.h"
#include "cvbind/dnn.h"
#include "cvbind/features2d.h"
#include "cvbind/imgproc.h"
#include "cvbind/objdetect.h"
#include "cvbind/photo.h"
#include "cvbind/test_support.h"
#include "cvbind/video.h"
#include "cvbind/videoio.h"

namespace cvbind::wrap {
namespace {

// Makes one of a kind and releases it; the release of a null handle too, where
// the kind ignores null.
template <class Handle>
void MakeAndRelease(Handle* (*make)(), void (*release)(Handle*)) {
  Handle* h = make();
  ASSERT_NE(h, nullptr);
  release(h);
  release(nullptr);
}

TEST(Handles, EveryKindIsReleasedWithoutLeaksOrDoubleFrees) {
  struct Row {
    const char* kind;
    std::function<void()> run;
  };
#define HOLDER(Kind) \
  Row { #Kind, [] { MakeAndRelease(Kind##_Create, Kind##_Close); } }
  const std::vector<Row> rows{
      {"Mat", [] { MakeAndRelease(Mat_New, Mat_Close); }},
      {"PointVector", [] { MakeAndRelease(PointVector_New, PointVector_Close); }},
      {"Point2fVector", [] { MakeAndRelease(Point2fVector_New, Point2fVector_Close); }},
      {"Point3fVector", [] { MakeAndRelease(Point3fVector_New, Point3fVector_Close); }},
      {"PointsVector",
       [] {
         PointsVector* list = PointsVector_New();
         PointVector* inner = PointVector_New();
         PointVector_Append(inner, {1, 2});
         PointsVector_Append(list, inner);
         PointVector_Close(inner);
         PointsVector_Close(list);
       }},
      {"Points2fVector", [] { MakeAndRelease(Points2fVector_New, Points2fVector_Close); }},
      {"Points3fVector", [] { MakeAndRelease(Points3fVector_New, Points3fVector_Close); }},
      {"Net", [] { MakeAndRelease(+[] { return new cv::dnn::Net(); }, Net_Close); }},
      {"Layer",
       [] {
         std::string proto = "input: \"data\" input_shape { dim: 1 dim: 1 dim: 2 dim: 2 }\n"
                             "layer { name: \"relu\" type: \"ReLU\" bottom: \"data\" top: \"relu\" }";
         cv::dnn::Net* net = Net_ReadNetFromCaffeBytes({proto.data(), static_cast<int32_t>(proto.size())}, {});
         auto* layer = Net_GetLayer(net, 1);
         Net_Close(net);  // the layer's reference outlives the network
         EXPECT_STREQ(Layer_GetName(layer), "relu");
         Layer_Close(layer);
         Layer_Close(nullptr);
       }},
      {"VideoCapture", [] { MakeAndRelease(VideoCapture_New, VideoCapture_Close); }},
      {"VideoWriter", [] { MakeAndRelease(VideoWriter_New, VideoWriter_Close); }},
      HOLDER(CLAHE),
      HOLDER(AKAZE),
      HOLDER(AgastFeatureDetector),
      HOLDER(BRISK),
      HOLDER(FastFeatureDetector),
      HOLDER(GFTTDetector),
      HOLDER(KAZE),
      HOLDER(MSER),
      HOLDER(ORB),
      HOLDER(SimpleBlobDetector),
      HOLDER(SIFT),
      HOLDER(BFMatcher),
      HOLDER(FlannBasedMatcher),
      {"CascadeClassifier", [] { MakeAndRelease(CascadeClassifier_New, CascadeClassifier_Close); }},
      {"HOGDescriptor", [] { MakeAndRelease(HOGDescriptor_New, HOGDescriptor_Close); }},
      {"QRCodeDetector", [] { MakeAndRelease(QRCodeDetector_New, QRCodeDetector_Close); }},
      {"ArucoDetector", [] { MakeAndRelease(ArucoDetector_New, ArucoDetector_Close); }},
      {"ArucoDetectorParameters, ArucoDictionary, TermCriteria (kept until exit)",
       [] {
         ArucoDetector* d = ArucoDetector_NewWithParams(getPredefinedDictionary(1), ArucoDetectorParameters_Create());
         ArucoDetector_Close(d);
         EXPECT_NE(TermCriteria_New(cv::TermCriteria::COUNT, 1, 0), nullptr);
       }},
      HOLDER(BackgroundSubtractorMOG2),
      HOLDER(BackgroundSubtractorKNN),
      {"TrackerMIL", [] { MakeAndRelease(TrackerMIL_Create, TrackerMIL_Close); }},
      {"KalmanFilter", [] { MakeAndRelease(+[] { return KalmanFilter_New(2, 1); }, KalmanFilter_Close); }},
      HOLDER(MergeMertens),
      HOLDER(AlignMTB),
  };
#undef HOLDER
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    row.run();
  }
}

TEST(Handles, EveryArrayRecordIsReleasedWithItsInnerArrays) {
  // Records the layer hands out, each freed by its own function.
  auto img = CopyOf(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(1)));
  Mats planes{};
  Mat_Split(img.get(), &planes);
  for (int i = 0; i < planes.length; ++i) Mat_Close(planes.mats[i]);
  Mats_Close(planes);

  IntVector size{};
  Mat_Size(img.get(), &size);
  IntVector_Close(size);
  ByteArray_Release(Mat_ToBytes(img.get()));

  auto pts = std::vector<Point>{{0, 0}, {4, 0}, {4, 2}, {0, 2}};
  PointVector* pv = PointVector_NewFromPoints({pts.data(), 4});
  Points_Close(MinAreaRect(pv).pts);
  Points2f_Close(MinAreaRect2f(pv).pts);
  PointVector_Close(pv);
  Point_Close({1, 2});
  Point2f_Close({1, 2});

  Rect rects[] = {{0, 0, 2, 2}};
  Rects_Close(GroupRectangles({rects, 1}, 0, 0.2));

  KeyPoint kp[] = {{1, 2, 3, 4, 5, 6, 7}};
  KeyPoints_Close({new KeyPoint[1]{kp[0]}, 1});
  DMatches_Close({new DMatch[2]{}, 2});
  MultiDMatches_Close({new DMatches[2]{{new DMatch[1]{}, 1}, {new DMatch[3]{}, 3}}, 2});
  Contours_Close({new Points[2]{{new Point[2]{}, 2}, {new Point[1]{}, 1}}, 2});
  CStrings_Close(ToCStrings({"a", "bc"}));
}

}  // namespace
}  // namespace cvbind::wrap
