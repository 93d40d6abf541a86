#include "cvbind/window.h"

#include <gtest/gtest.h>

#include <opencv2/highgui.hpp>

#include <cstdlib>

#include "cvbind/highgui.h"
#include "cvbind/wrapper_test_helpers.h"

namespace cvbind {
namespace {

// Qt's highgui ends the process when there is no display; the offscreen
// platform needs none. Set before the first window makes the application.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("QT_QPA_PLATFORM", "offscreen", 1); }
};

TEST_F(WindowTest, ShowsAMatrixAndWaitKeyWithoutKeysGivesMinusOne) {
  Window w = NewWindow("cvbind-show");
  EXPECT_TRUE(w.IsOpen());
  w.SetWindowProperty(kWindowPropertyAutosize, kWindowNormal);
  w.ResizeWindow(320, 240);
  w.MoveWindow(0, 240);
  w.SetWindowTitle("a title");
  Mat img = NewMatWithSize(24, 32, kMatTypeCV8UC3);
  img.SetTo(Scalar{0, 0, 255, 0});
  w.IMShow(img);
  EXPECT_EQ(w.WaitKey(1), -1);
  EXPECT_EQ(WaitKey(1), -1);
  img.Close();
  EXPECT_FALSE(w.Close().has_value());
  EXPECT_FALSE(w.IsOpen());
}

// Every window call stays on the thread that made the first window: Qt's
// backend hands calls from other threads to that thread and waits for it.
TEST_F(WindowTest, ThreadTieCountsOpenWindows) {
  const int before = WindowThreadTies();
  Window a = NewWindow("cvbind-tie-a");
  Window b = NewWindow("cvbind-tie-b");
  EXPECT_EQ(WindowThreadTies(), before + 2);
  a.Close();
  EXPECT_EQ(WindowThreadTies(), before + 1);
  a.Close();
  EXPECT_EQ(WindowThreadTies(), before + 1);
  b.Close();
  EXPECT_EQ(WindowThreadTies(), before);
}

TEST_F(WindowTest, TrackbarsFollowTheirWindowAndValue) {
  const char* win = "cvbind-trackbars";
  wrap::Window_New(win, 0);
  int bound = 3;
  wrap::Trackbar_CreateWithValue(win, "bound", &bound, 10);
  wrap::Trackbar_Create(win, "plain", 100);
  struct Case {
    const char* trackbar;
    int pos;
    int want;
  };
  // Positions are clamped to the trackbar's range.
  const std::vector<Case> cases{{"plain", 40, 40}, {"plain", 150, 100}, {"bound", 7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trackbar);
    wrap::Trackbar_SetPos(win, c.trackbar, c.pos);
    EXPECT_EQ(wrap::Trackbar_GetPos(win, c.trackbar), c.want);
  }
  EXPECT_EQ(bound, 7);
  wrap::Trackbar_SetMax(win, "plain", 20);
  EXPECT_EQ(wrap::Trackbar_GetPos(win, "plain"), 20);
  EXPECT_EQ(wrap::Window_GetProperty(win, cv::WND_PROP_AUTOSIZE), cv::WINDOW_NORMAL);
  wrap::Window_Close(win);
}

// One broken precondition: an image without elements.
TEST_F(WindowTest, ShowingAnEmptyImageIsReported) {
  const char* win = "cvbind-empty";
  wrap::Window_New(win, 0);
  cv::Mat empty;
  EXPECT_REPORTED("Window_IMShow", wrap::Window_IMShow(win, &empty));
  wrap::Window_Close(win);
}

}  // namespace
}  // namespace cvbind
