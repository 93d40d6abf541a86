#include "cvbind/window.h"

#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace cvbind
