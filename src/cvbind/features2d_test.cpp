/*
 * Exercises the detector, matcher and drawing wrappers through the real library. A synthetic image
 * of dark shapes feeds the detectors, while the matchers get tiny descriptor tables whose nearest
 * rows can be worked out by hand. The tests also pin down the interface rules: results outlive the
 * object that made them, an empty result differs from a failed one, and raw handles and result
 * arrays are closed explicitly, while matrices sit in owning wrappers.
 */
#include "cvbind/features2d.h"

#include <gtest/gtest.h>

#include <cfloat>

#include <opencv2/imgproc.hpp>

#include "cvbind/wrapper_test_helpers.h"

namespace cvbind::wrap {
namespace {

// Dark discs and squares of several sizes on a light ground, away from the
// border: corners, blobs and stable regions for every detector.
cv::Mat Pattern() {
  cv::Mat img(240, 240, CV_8U, cv::Scalar(230));
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      // Centres run from 50 to 185 in steps of 45. The largest disc, of radius 12 at 185, ends
      // near 197, well inside the 240 pixels.
      const cv::Point centre(50 + 45 * i, 50 + 45 * j);
      if ((i + j) % 2 == 0) {
        cv::circle(img, centre, 6 + 2 * i, cv::Scalar(20), -1, cv::LINE_AA);
      } else {
        // Width and left offset grow together, so the shape stays centred: for j = 3 it is 22 wide
        // and starts 11 to the left.
        cv::rectangle(img, cv::Rect(centre.x - 8 - j, centre.y - 8, 16 + 2 * j, 16), cv::Scalar(30), -1);
      }
    }
  }
  cv::GaussianBlur(img, img, cv::Size(3, 3), 0);
  return img;
}

// Every detector kind: made, run on the pattern and on a flat image, closed.
TEST(Features, EveryDetectorFindsKeyPointsOnAPattern) {
  struct Case {
    const char* name;
    KeyPoints (*detect)(cv::Mat*);
  };
// The lambda captures nothing, so it converts to the plain function pointer in Case. The detector
// is closed before the points are returned, so the checks below also show that the array doesn't
// depend on it.
#define CASE(Kind)                                                  \
  Case {                                                            \
    #Kind, [](cv::Mat* img) {                                       \
      auto* d = Kind##_Create();                                    \
      KeyPoints k = Kind##_Detect(d, img);                          \
      Kind##_Close(d);                                              \
      return k;                                                     \
    }                                                               \
  }
  const std::vector<Case> cases{CASE(AKAZE), CASE(AgastFeatureDetector), CASE(BRISK), CASE(FastFeatureDetector),
                                CASE(GFTTDetector), CASE(KAZE), CASE(MSER), CASE(ORB), CASE(SimpleBlobDetector),
                                CASE(SIFT)};
#undef CASE
  auto pattern = CopyOf(Pattern());
  // A constant image has no corners, blobs or edges, so a correct detector finds nothing in it.
  auto flat = CopyOf(cv::Mat(240, 240, CV_8U, cv::Scalar(128)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyPoints found = c.detect(pattern.get());
    EXPECT_GT(found.length, 0);
    for (int i = 0; i < found.length; ++i) {
      EXPECT_TRUE(found.keypoints[i].x >= 0 && found.keypoints[i].x < 240);
    }
    KeyPoints none = c.detect(flat.get());
    EXPECT_EQ(none.length, 0);
    EXPECT_NE(none.keypoints, nullptr);  // an array of zero records
    KeyPoints_Close(found);
    KeyPoints_Close(none);
  }
}

TEST(Features, ComputeNarrowsToFloatAndKeepsTheRest) {
  auto img = CopyOf(Pattern());
  auto* sift = SIFT_Create();
  // The first point lies at the centre of the disc for i = j = 1, at 50 + 45 = 95. The second is
  // close to the image corner, where the library may drop it, so the checks below accept one or
  // two points. The classID values 7 and 8 tell which one remained.
  KeyPoint given[] = {{95.1, 95, 12, 0, 0.5, 0, 7}, {1, 1, 12, 0, 0.5, 0, 8}};
  auto desc = NewEmpty();
  KeyPoints kept = SIFT_Compute(sift, img.get(), {given, 2}, desc.get());
  ASSERT_GE(kept.length, 1);
  EXPECT_EQ(kept.keypoints[0].x, static_cast<double>(95.1f));
  // 95.1 has no exact float form; this is the nearest float written out as a double, and shows
  // that the value passed through 32 bits.
  EXPECT_EQ(kept.keypoints[0].x, 95.09999847412109375);
  EXPECT_EQ(kept.keypoints[0].classID, 7);
  EXPECT_EQ(kept.keypoints[0].octave, 0);
  EXPECT_EQ(Mat_Rows(desc.get()), kept.length);
  EXPECT_EQ(Mat_Cols(desc.get()), 128);

  auto mask = NewEmpty();
  // The empty mask allows the whole image. desc still holds the earlier descriptors, and the row
  // count below shows that they were replaced.
  KeyPoints found = SIFT_DetectAndCompute(sift, img.get(), mask.get(), desc.get());
  EXPECT_GT(found.length, 0);
  EXPECT_EQ(Mat_Rows(desc.get()), found.length);
  KeyPoints_Close(found);
  KeyPoints_Close(kept);
  SIFT_Close(sift);
}

TEST(Features, MatchersFindTheNearestRows) {
  // Train rows at 0, 10, 20, 30 along one axis; queries near 11, 29 and 2.
  auto train = CopyOf((cv::Mat_<float>(4, 2) << 0, 0, 10, 0, 20, 0, 30, 0));
  auto query = CopyOf((cv::Mat_<float>(3, 2) << 11, 0, 29, 0, 2, 0));
  auto* bf = BFMatcher_Create();
  // 11 is nearest to 10 in row 1, 29 to 30 in row 3, and 2 to 0 in row 0 at distance 2.
  DMatches best = BFMatcher_Match(bf, query.get(), train.get());
  ASSERT_EQ(best.length, 3);
  EXPECT_EQ(best.dmatches[0].trainIdx, 1);
  EXPECT_EQ(best.dmatches[1].trainIdx, 3);
  EXPECT_FLOAT_EQ(best.dmatches[2].distance, 2);
  DMatches_Close(best);

  struct Case {
    const char* name;
    MultiDMatches (*knn)(cv::Mat*, cv::Mat*);
  };
  const std::vector<Case> cases{
      {"BFMatcher", [](cv::Mat* q, cv::Mat* t) {
         auto* m = BFMatcher_Create();
         auto r = BFMatcher_KnnMatch(m, q, t, 2);
         BFMatcher_Close(m);
         return r;
       }},
      {"FlannBasedMatcher", [](cv::Mat* q, cv::Mat* t) {
         auto* m = FlannBasedMatcher_Create();
         auto r = FlannBasedMatcher_KnnMatch(m, q, t, 2);
         FlannBasedMatcher_Close(m);
         return r;
       }},
  };
  // Second neighbours: 11 is 9 from 20 but 11 from 0, 29 is 9 from 20, and 2 is 8 from 10.
  const std::vector<std::pair<int, int>> nearestTwo{{1, 2}, {3, 2}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultiDMatches all = c.knn(query.get(), train.get());
    ASSERT_EQ(all.length, 3);
    for (int i = 0; i < 3; ++i) {
      // row is not closed on its own; closing all after the loop covers the inner arrays.
      DMatches row = MultiDMatches_get(all, i);
      ASSERT_EQ(row.length, 2);
      EXPECT_EQ(row.dmatches[0].queryIdx, i);
      EXPECT_EQ(std::make_pair(row.dmatches[0].trainIdx, row.dmatches[1].trainIdx), nearestTwo[i]);
      EXPECT_LE(row.dmatches[0].distance, row.dmatches[1].distance);
    }
    MultiDMatches_Close(all);
  }

  // The encoded-name member: a mask that hides every train row from query 1,
  // with compact results, leaves that query out.
  auto mask = CopyOf((cv::Mat_<uchar>(3, 4) << 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1));
  MultiDMatches compact = ::BFMatcher_KnnMatchWithParams(bf, query.get(), train.get(), 1, mask.get(), true);
  ASSERT_EQ(compact.length, 2);
  // With query 1 left out, outer position 1 holds query 2, so position and queryIdx no longer
  // agree.
  EXPECT_EQ(compact.dmatches[1].dmatches[0].queryIdx, 2);
  MultiDMatches_Close(compact);
  auto* flann = FlannBasedMatcher_Create();
  // The FLANN matcher does not apply the mask, so query 1 keeps its row and the length stays 3.
  MultiDMatches loose = ::FlannBasedMatcher_KnnMatchWithParams(flann, query.get(), train.get(), 1, mask.get(), false);
  EXPECT_EQ(loose.length, 3);
  MultiDMatches_Close(loose);
  FlannBasedMatcher_Close(flann);
  BFMatcher_Close(bf);
}

TEST(Features, BlobParametersRoundTripTheLibraryDefaults) {
  const SimpleBlobDetectorParams p = SimpleBlobDetectorParams_Create();
  EXPECT_EQ(p.blobColor, 0);
  EXPECT_TRUE(p.filterByArea);
  EXPECT_FALSE(p.filterByCircularity);
  EXPECT_TRUE(p.filterByColor);
  EXPECT_TRUE(p.filterByConvexity);
  EXPECT_TRUE(p.filterByInertia);
  EXPECT_EQ(p.maxArea, 5000);
  EXPECT_EQ(p.maxCircularity, FLT_MAX);
  EXPECT_EQ(p.maxConvexity, FLT_MAX);
  // The same value as FLT_MAX, written as a literal.
  EXPECT_EQ(p.maxInertiaRatio, 3.4028234663852886e38f);
  EXPECT_EQ(p.maxThreshold, 220);
  EXPECT_EQ(p.minArea, 25);
  EXPECT_FLOAT_EQ(p.minCircularity, 0.8f);
  EXPECT_FLOAT_EQ(p.minConvexity, 0.95f);
  EXPECT_EQ(p.minDistBetweenBlobs, 10);
  EXPECT_FLOAT_EQ(p.minInertiaRatio, 0.1f);
  EXPECT_EQ(p.minRepeatability, 2u);
  EXPECT_EQ(p.minThreshold, 50);
  EXPECT_EQ(p.thresholdStep, 10);

  auto img = CopyOf(Pattern());
  auto* byDefault = SimpleBlobDetector_Create();
  // The unchanged default record goes back through the other converter, so both detectors should
  // find the same points in the same order.
  auto* byRecord = SimpleBlobDetector_Create_WithParams(p);
  KeyPoints a = SimpleBlobDetector_Detect(byDefault, img.get());
  KeyPoints b = SimpleBlobDetector_Detect(byRecord, img.get());
  // The loop indexes both arrays by the length of a, so unequal lengths must stop the test here.
  ASSERT_EQ(a.length, b.length);
  for (int i = 0; i < a.length; ++i) EXPECT_EQ(a.keypoints[i].x, b.keypoints[i].x);
  KeyPoints_Close(a);
  KeyPoints_Close(b);
  SimpleBlobDetector_Close(byDefault);
  SimpleBlobDetector_Close(byRecord);
}

TEST(Features, DrawMatchesWithoutMaskDrawsEveryMatch) {
  auto img = CopyOf(cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(0)));
  KeyPoint kp[] = {{10, 10, 4, -1, 0, 0, -1}, {30, 30, 4, -1, 0, 0, -1}};
  DMatch matches[] = {{0, 0, 0, 1}, {1, 1, 0, 1}};
  // Draws the two matches under the given mask and counts the green pixels, so that masks can be
  // compared by how much line they leave.
  auto drawn = [&](ByteArray mask) {
    auto out = NewEmpty();
    DrawMatches(img.get(), {kp, 2}, img.get(), {kp, 2}, {matches, 2}, out.get(), {0, 255, 0, 0}, {0, 0, 255, 0}, mask,
                static_cast<int>(cv::DrawMatchesFlags::DEFAULT));
    // The two 40-wide images are placed side by side.
    EXPECT_EQ(Mat_Cols(out.get()), 80);
    cv::Mat green;
    // The bounds take in pure green and slightly blended edge pixels but not the red used for
    // single points.
    cv::inRange(*out, cv::Scalar(0, 200, 0), cv::Scalar(50, 255, 50), green);
    return cv::countNonZero(green);
  };
  char hideSecond[] = {1, 0};
  const int all = drawn({nullptr, 0});
  const int one = drawn({hideSecond, 2});
  EXPECT_GT(one, 0);
  // The second match must add green pixels of its own, so an empty mask can't have hidden it.
  EXPECT_GT(all, one);

  auto dst = CopyOf(img->clone());
  DrawKeyPoints(img.get(), {kp, 2}, dst.get(), {255, 0, 0, 0}, static_cast<int>(cv::DrawMatchesFlags::DEFAULT));
  // countNonZero takes a single channel, so the three are laid out as one. The source is black, so
  // a non-zero value must come from the drawing.
  EXPECT_GT(cv::countNonZero(dst->reshape(1)), 0);
}

// One broken precondition: descriptors of different widths.
TEST(Features, MismatchedDescriptorsAreReported) {
  auto* bf = BFMatcher_Create();
  auto a = Own(Mat_NewWithSize(2, 4, CV_32F));
  auto b = Own(Mat_NewWithSize(2, 5, CV_32F));
  // Starts from values that a failed call would not return, so the null and 0 checked below must
  // come from the wrapper.
  DMatches got{reinterpret_cast<DMatch*>(1), 99};
  EXPECT_REPORTED("BFMatcher_Match", got = BFMatcher_Match(bf, a.get(), b.get()));
  EXPECT_EQ(got.dmatches, nullptr);
  EXPECT_EQ(got.length, 0);
  BFMatcher_Close(bf);
  BFMatcher_Close(nullptr);
}

}  // namespace
}  // namespace cvbind::wrap
