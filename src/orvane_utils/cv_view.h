#pragma once
// Debug views: one small window per image stream of received "vision"
// samples, used by the driver program (a host never gets one).
//
// A view has no lock: the task that makes a view makes every call on it, since
// the window system ties a window to the thread that created it (see
// cvbind/window.h). Set QT_QPA_PLATFORM=offscreen where there is no display,
// or the window system ends the process.
//
// With QOX_VIEW_SNAPSHOT_DIR set to a folder, a view also writes the colour
// frame it shows to FOLDER/view-<index>.ppm, at most once a second, replacing
// the file whole: a check can then look at what a viewer saw on a machine
// without a display.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cvbind/mat.h"
#include "cvbind/window.h"
#include "orvane_error/error.h"
#include "qox_data_vision.pb.h"

namespace orvane_utils {

// Every view is this size; views are placed in columns of three.
inline constexpr int kViewWidth = 320;
inline constexpr int kViewHeight = 240;

class CVView {
 public:
  CVView() = default;
  ~CVView() { Close(); }
  CVView(const CVView&) = delete;
  CVView& operator=(const CVView&) = delete;

  // Creates and places the window and the two matrices. A failure on the way
  // is printed ("Recovered in f <text>") and the view keeps what was built;
  // no error is reported.
  orvane_error::Error Setup(const std::string& name, int index);

  // Shows sample `index` of the list: RGB and INFRARED as I420 converted to
  // RGB, every other type as a 16-bit one-channel image. Shows nothing (and
  // does not wait for the window system) for a missing list or sample, absent
  // data, a shape of fewer than two entries, data too short for its shape, or
  // a colour frame without whole chroma planes (odd width or height).
  // The frame's bytes are borrowed, not copied: the caller keeps `samples`
  // alive until the next Display or Close.
  void Display(const qox::data::ImageSamples* samples, int index);

  // Releases the two matrices; the window stays open until the process ends.
  // Safe to repeat.
  void Close();

  // Where Setup placed view `index`: three views per column, top to bottom.
  static std::pair<int, int> Placement(int index);

  cvbind::Window mWindow;
  cvbind::Mat mYuv;  // the current frame's bytes where they lie
  cvbind::Mat mRgb;  // the converted colour frame, reused from frame to frame

 private:
  void Snapshot();

  std::string mSnapshotPath;  // empty: no snapshots
  std::chrono::steady_clock::time_point mLastSnapshot;
};

// Makes a view and runs its Setup; the view is always handed out.
std::pair<std::unique_ptr<CVView>, orvane_error::Error> NewCVView(const std::string& name, int index);

// Closes every view in order; absent entries are skipped.
void CloseAllViews(const std::vector<std::unique_ptr<CVView>>& views);

}  // namespace orvane_utils
