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
#include "cvbind/wrapper_test_helpers.h"
#include "cvbind/video.h"
#include "cvbind/videoio.h"

namespace cvbind::wrap {
namespace {

// Makes one of a kind and releases it; the release of a null handle too, where
// the kind ignores null.
template <class Handle>
void MakeAndRelease(Handle* (*make)(), void (*release)(Handle*)) {
  Handle* h = make();
  // ASSERT_NE returns from this helper only, so a failed kind skips its own releases while the
  // table loop goes on to the next row.
  ASSERT_NE(h, nullptr);
  release(h);
  release(nullptr);
}

// A holder of the library's shared pointer: its release gives up exactly the
// holder's share, and the object lives on in the shares others keep.
template <class Kind>
void MakeAndReleaseHolder(cv::Ptr<Kind>* (*make)(), void (*release)(cv::Ptr<Kind>*)) {
  cv::Ptr<Kind>* h = make();
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->get(), nullptr);
  // A second share keeps the object alive past the release, so its count can still be read. The 2
  // expected next is the holder's share plus this one; a release that leaked the holder's share
  // would leave 2 instead of 1.
  const cv::Ptr<Kind> kept = *h;
  EXPECT_EQ(kept.use_count(), 2);
  release(h);
  EXPECT_EQ(kept.use_count(), 1);
  release(nullptr);
}

TEST(Handles, EveryKindIsReleasedWithoutLeaksOrDoubleFrees) {
  // The label goes into the failure trace. std::function lets lambdas of different types sit in
  // one table.
  struct Row {
    const char* kind;
    std::function<void()> run;
  };
// The kind's name serves as the label and is pasted into both function names: HOLDER(ORB) becomes
// the row "ORB" running MakeAndReleaseHolder(ORB_Create, ORB_Close).
#define HOLDER(Kind) \
  Row { #Kind, [] { MakeAndReleaseHolder(Kind##_Create, Kind##_Close); } }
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
         // Closed before the list on purpose: the list must neither need the inner handle after
         // the append nor free it a second time.
         PointVector_Close(inner);
         PointsVector_Close(list);
       }},
      {"Points2fVector", [] { MakeAndRelease(Points2fVector_New, Points2fVector_Close); }},
      {"Points3fVector", [] { MakeAndRelease(Points3fVector_New, Points3fVector_Close); }},
      {"Net", [] { MakeAndRelease(+[] { return new cv::dnn::Net(); }, Net_Close); }},
      {"Layer",
       [] {
         // The smallest useful network: one 1 × 1 × 2 × 2 input and one ReLU layer. ReLU has no
         // weights, so the second byte array passed below stays empty.
         std::string proto = "input: \"data\" input_shape { dim: 1 dim: 1 dim: 2 dim: 2 }\n"
                             "layer { name: \"relu\" type: \"ReLU\" bottom: \"data\" top: \"relu\" }";
         cv::dnn::Net* net = Net_ReadNetFromCaffeBytes({proto.data(), static_cast<int32_t>(proto.size())}, {});
         // Id 0 is the network's own input layer, so the first layer of the text has id 1.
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
         // Only the detector is closed here. The dictionary and the parameters have no release
         // function, so closing the detector must leave them alone.
         ArucoDetector* d = ArucoDetector_NewWithParams(getPredefinedDictionary(1), ArucoDetectorParameters_Create());
         ASSERT_NE(d, nullptr);
         ArucoDetector_Close(d);
         // Equal values share one kept copy; other values get their own.
         ArucoDictionary* dict = getPredefinedDictionary(1);
         ASSERT_NE(dict, nullptr);
         // Pointers are compared, not contents: a repeated request has to return the very same
         // copy, or each call would add another object that nobody frees.
         EXPECT_EQ(getPredefinedDictionary(1), dict);
         EXPECT_NE(getPredefinedDictionary(2), dict);
         EXPECT_EQ(dict->markerSize, 4);
         cv::TermCriteria* criteria = TermCriteria_New(cv::TermCriteria::COUNT, 1, 0);
         ASSERT_NE(criteria, nullptr);
         EXPECT_EQ(TermCriteria_New(cv::TermCriteria::COUNT, 1, 0), criteria);
         EXPECT_NE(TermCriteria_New(cv::TermCriteria::COUNT, 2, 0), criteria);
         // 0 and -0.0 compare equal as doubles, yet a separate copy is expected, so the lookup of
         // kept criteria cannot rest on == for the epsilon.
         EXPECT_NE(TermCriteria_New(cv::TermCriteria::COUNT, 1, -0.0), criteria);
         EXPECT_EQ(criteria->maxCount, 1);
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
    // Names the kind in every failure message of the row, as the helpers' own lines are shared by
    // many kinds.
    SCOPED_TRACE(row.kind);
    row.run();
  }
}

TEST(Handles, EveryArrayRecordIsReleasedWithItsInnerArrays) {
  // Records the layer hands out, each checked and then freed by its own function.
  auto img = CopyOf(cv::Mat(8, 6, CV_8UC3, cv::Scalar(1, 2, 3)));
  Mats planes{};
  Mat_Split(img.get(), &planes);
  // Must hold before the loop indexes the array: three channels give three planes.
  ASSERT_EQ(planes.length, 3);
  for (int i = 0; i < planes.length; ++i) {
    // 8 rows × 6 columns make 48 elements, and plane i holds the scalar's value i + 1 throughout.
    EXPECT_EQ(Elements<uchar>(*planes.mats[i]), std::vector<uchar>(48, static_cast<uchar>(i + 1)));
    Mat_Close(planes.mats[i]);
  }
  // Comes after the loop because the plane handles are read out of this array.
  Mats_Close(planes);

  IntVector size{};
  Mat_Size(img.get(), &size);
  // Rows come first: the 8 × 6 image gives {8, 6}, not width then height.
  ASSERT_EQ(size.length, 2);
  EXPECT_EQ(std::vector<int>(size.val, size.val + size.length), (std::vector<int>{8, 6}));
  IntVector_Close(size);
  ByteArray bytes = Mat_ToBytes(img.get());
  // 8 × 6 × 3 = 144 bytes with interleaved channels, so the first byte is channel 0 of the first
  // pixel (1) and the last is channel 2 of the last pixel (3).
  ASSERT_EQ(bytes.length, 8 * 6 * 3);
  EXPECT_EQ(bytes.data[0], 1);
  EXPECT_EQ(bytes.data[bytes.length - 1], 3);
  ByteArray_Release(bytes);

  auto pts = std::vector<Point>{{0, 0}, {4, 0}, {4, 2}, {0, 2}};
  PointVector* pv = PointVector_NewFromPoints({pts.data(), 4});
  ASSERT_EQ(PointVector_Size(pv), 4);
  RotatedRect box = MinAreaRect(pv);
  EXPECT_EQ(box.pts.length, 4);
  // The record itself is returned by value; its corner array is the part that has to be released.
  Points_Close(box.pts);
  RotatedRect2f box2f = MinAreaRect2f(pv);
  EXPECT_EQ(box2f.pts.length, 4);
  Points2f_Close(box2f.pts);
  PointVector_Close(pv);
  Point_Close({1, 2});
  Point2f_Close({1, 2});

  // Three equal rectangles: one group, their average.
  Rect rects[] = {{0, 0, 2, 2}, {0, 0, 2, 2}, {0, 0, 2, 2}};
  // A group survives only with more members than the threshold: 3 > 1 here. With a threshold of 3
  // the result would be empty.
  Rects grouped = GroupRectangles({rects, 3}, 1, 0.2);
  ASSERT_EQ(grouped.length, 1);
  EXPECT_EQ(grouped.rects[0].width, 2);
  Rects_Close(grouped);

  KeyPoint kp[] = {{1, 2, 3, 4, 5, 6, 7}};
  // These records are built by hand with new[], so the close functions must use delete[];
  // AddressSanitizer reports a mismatched form.
  KeyPoints_Close({new KeyPoint[1]{kp[0]}, 1});
  DMatches_Close({new DMatch[2]{}, 2});
  // The inner arrays, of 1 and 3 elements, are reachable only through the outer one, so this
  // single call has to free all three allocations.
  MultiDMatches_Close({new DMatches[2]{{new DMatch[1]{}, 1}, {new DMatch[3]{}, 3}}, 2});
  Contours_Close({new Points[2]{{new Point[2]{}, 2}, {new Point[1]{}, 1}}, 2});
  CStrings texts = ToCStrings({"a", "bc"});
  ASSERT_EQ(texts.length, 2);
  EXPECT_STREQ(texts.strs[0], "a");
  EXPECT_STREQ(texts.strs[1], "bc");
  CStrings_Close(texts);
}

}  // namespace
}  // namespace cvbind::wrap
