#include "orvane_utils/cv_view.h"

#include <gtest/gtest.h>

#include <opencv2/highgui.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace orvane_utils {
namespace {

using qox::data::ImageSample;
using qox::data::ImageSamples;

// Qt's highgui ends the process when there is no display; the offscreen
// platform needs none. Set before the first window makes the application.
class CVViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("QT_QPA_PLATFORM", "offscreen", 1); }
};

ImageSample* AddSample(ImageSamples& list, ImageSample::ImageTypeEnum type, std::vector<uint32_t> shape, size_t bytes,
                       char fill = 0x40) {
  ImageSample* s = list.add_samples();
  s->set_source("cam");
  s->set_imagetype(type);
  for (uint32_t v : shape) s->add_datashape(v);
  s->set_data(std::string(bytes, fill));
  return s;
}

TEST_F(CVViewTest, PlacesViewsInColumnsOfThree) {
  struct Case {
    int index;
    int x, y;
  };
  const std::vector<Case> cases{{0, 0, 0}, {1, 0, 240}, {2, 0, 480}, {3, 320, 0}, {4, 320, 240}, {6, 320, 720}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(CVView::Placement(c.index), std::make_pair(c.x, c.y));
  }

  // The windows themselves: Qt reports the image rect inside the frame (the
  // offscreen platform leaves room for the status and tool bars), so compare
  // placements and sizes relative to view 0.
  std::vector<std::unique_ptr<CVView>> views;
  for (const auto& c : cases) views.push_back(NewCVView("cvview-place-" + std::to_string(c.index), c.index).first);
  const cv::Rect origin = cv::getWindowImageRect("cvview-place-0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const cv::Rect r = cv::getWindowImageRect("cvview-place-" + std::to_string(c.index));
    EXPECT_EQ(r.x - origin.x, c.x);
    EXPECT_EQ(r.y - origin.y, c.y);
    EXPECT_NEAR(r.width, kViewWidth, 16);
    EXPECT_EQ(r.size(), origin.size());
  }
  CloseAllViews(views);
}

TEST_F(CVViewTest, ColourFramesAreI420RowsShownAsThreeChannels) {
  struct Case {
    ImageSample::ImageTypeEnum type;
    uint32_t width, height;
    int wantRows;
  };
  const std::vector<Case> cases{{ImageSample::RGB, 640, 480, 720}, {ImageSample::INFRARED, 8, 4, 6}};
  auto [view, err] = NewCVView("cvview-colour", 0);
  ASSERT_FALSE(err);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    ImageSamples list;
    AddSample(list, c.type, {c.width, c.height}, static_cast<size_t>(c.wantRows) * c.width);
    view->Display(&list, 0);
    EXPECT_EQ(view->mYuv.Rows(), c.wantRows);
    EXPECT_EQ(view->mYuv.Cols(), static_cast<int>(c.width));
    EXPECT_EQ(view->mYuv.Type(), cvbind::kMatTypeCV8U);
    // Borrowed, not copied.
    EXPECT_EQ(reinterpret_cast<const char*>(view->mYuv.DataPtrUint8().data()), list.samples(0).data().data());
    EXPECT_EQ(view->mRgb.Channels(), 3);
    EXPECT_EQ(view->mRgb.Cols(), static_cast<int>(c.width));
    EXPECT_EQ(view->mRgb.Rows(), c.wantRows * 2 / 3);
  }

  // Odd heights round the chroma rows down, (3 × 5) / 2 = 7, and odd widths
  // have no whole chroma columns: both are wrapped but not converted or shown
  // (the conversion needs whole planes), so the last frame's stays.
  for (auto [width, height, rows] : {std::tuple{4u, 5u, 7}, std::tuple{5u, 4u, 6}}) {
    SCOPED_TRACE(height);
    ImageSamples list;
    AddSample(list, ImageSample::RGB, {width, height}, static_cast<size_t>(rows) * width);
    testing::internal::CaptureStderr();
    view->Display(&list, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(view->mYuv.Rows(), rows);
    EXPECT_EQ(view->mRgb.Cols(), 8);
  }
  view->Close();
}

TEST_F(CVViewTest, SnapshotFolderReceivesTheShownColourFrame) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "cvview-snapshot-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  setenv("QOX_VIEW_SNAPSHOT_DIR", dir.c_str(), 1);
  auto [view, err] = NewCVView("cvview-snapshot", 2);
  unsetenv("QOX_VIEW_SNAPSHOT_DIR");
  ASSERT_FALSE(err);
  ImageSamples list;
  // Mid grey: Y 126, U and V 128, shown as 128/128/128 give or take rounding.
  std::string i420(8 * 4, static_cast<char>(126));
  i420 += std::string(8 * 2, static_cast<char>(128));
  AddSample(list, ImageSample::RGB, {8, 4}, 0)->set_data(i420);
  view->Display(&list, 0);

  std::ifstream in(dir / "view-2.ppm", std::ios::binary);
  std::string magic;
  int width = 0, height = 0, maximum = 0;
  in >> magic >> width >> height >> maximum;
  in.get();
  std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(std::make_pair(width, height), std::make_pair(8, 4));
  ASSERT_EQ(pixels.size(), 8u * 4 * 3);
  for (char p : pixels) EXPECT_NEAR(static_cast<uint8_t>(p), 128, 3);
  EXPECT_FALSE(std::filesystem::exists(dir / "view-2.ppm.part.ppm"));
  view->Close();
  std::filesystem::remove_all(dir);
}

TEST_F(CVViewTest, DepthAndStereoAreShownAsSixteenBitImages) {
  auto [view, err] = NewCVView("cvview-depth", 1);
  for (auto type : {ImageSample::DEPTH, ImageSample::STEREO, static_cast<ImageSample::ImageTypeEnum>(9)}) {
    SCOPED_TRACE(type);
    ImageSamples list;
    AddSample(list, ImageSample::RGB, {4, 4}, 24);
    AddSample(list, type, {6, 3}, 6 * 3 * 2);
    view->Display(&list, 1);
    EXPECT_EQ(view->mYuv.Rows(), 3);
    EXPECT_EQ(view->mYuv.Cols(), 6);
    EXPECT_EQ(view->mYuv.Type(), cvbind::kMatTypeCV16U);
    EXPECT_TRUE(view->mRgb.Empty());  // no colour conversion
  }
  view->Close();
}

TEST_F(CVViewTest, BadSamplesShowNothing) {
  auto [view, err] = NewCVView("cvview-bad", 2);
  ImageSamples good;
  AddSample(good, ImageSample::RGB, {4, 4}, 24);
  view->Display(&good, 0);
  ASSERT_EQ(view->mYuv.Rows(), 6);
  cv::Mat* shownYuv = view->mYuv.mMat;

  ImageSamples noData;
  AddSample(noData, ImageSample::RGB, {4, 4}, 0);
  ImageSamples oneEntry;
  AddSample(oneEntry, ImageSample::RGB, {4}, 24);
  ImageSamples empty;
  // Cases that stop before wrapping leave the last frame's matrix in place.
  struct Case {
    const char* what;
    const ImageSamples* list;
    int index;
  };
  const std::vector<Case> untouched{{"absent list", nullptr, 0},       {"empty list", &empty, 0},
                                    {"index equal to the count", &good, 1}, {"negative index", &good, -1},
                                    {"no data", &noData, 0},             {"one shape entry", &oneEntry, 0}};
  for (const auto& c : untouched) {
    SCOPED_TRACE(c.what);
    view->Display(c.list, c.index);
    EXPECT_EQ(view->mYuv.mMat, shownYuv);
  }

  // Data that cannot be wrapped replaces the matrix with none and shows nothing.
  ImageSamples shortData;
  AddSample(shortData, ImageSample::RGB, {640, 480}, 100);
  ImageSamples zeroWidth;
  AddSample(zeroWidth, ImageSample::DEPTH, {0, 4}, 8);
  for (const ImageSamples* list : {&shortData, &zeroWidth}) {
    view->Display(list, 0);
    const cvbind::Mat& yuv = view->mYuv;
    EXPECT_TRUE(yuv.mMat == nullptr || yuv.Rows() == 0 || yuv.Cols() == 0);
    EXPECT_EQ(view->mRgb.Cols(), 4);  // still the last shown frame's conversion
  }
  view->Close();
}

TEST_F(CVViewTest, CloseAllViewsSkipsAbsentEntriesAndLeavesWindowsOpen) {
  std::vector<std::unique_ptr<CVView>> views;
  views.push_back(NewCVView("cvview-all-0", 0).first);
  views.push_back(nullptr);
  views.push_back(NewCVView("cvview-all-2", 2).first);
  ImageSamples list;
  AddSample(list, ImageSample::RGB, {4, 4}, 24);
  views[0]->Display(&list, 0);
  views[2]->Display(&list, 0);
  CloseAllViews(views);
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(views[i]->mYuv.mMat, nullptr);
    EXPECT_EQ(views[i]->mRgb.mMat, nullptr);
    EXPECT_TRUE(views[i]->mWindow.IsOpen());
    EXPECT_GE(cv::getWindowProperty(views[i]->mWindow.mName, cv::WND_PROP_VISIBLE), 0);
  }
  // Closing again is harmless.
  CloseAllViews(views);
}

}  // namespace
}  // namespace orvane_utils
