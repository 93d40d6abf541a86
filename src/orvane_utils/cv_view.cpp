#include "orvane_utils/cv_view.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>

#include "cvbind/imgcodecs.h"

namespace orvane_utils {
namespace {

// Views per column before the next column starts.
constexpr int kViewsPerColumn = 3;
// Snapshots are for checks, not recordings: one a second is plenty.
constexpr std::chrono::seconds kSnapshotInterval{1};

// Rows of an I420 frame wrapped as one 8-bit plane: the Y plane, then the
// quarter-size U and V planes below it.
int I420Rows(int height) { return (3 * height) / 2; }

}  // namespace

std::pair<int, int> CVView::Placement(int index) {
  if (index < kViewsPerColumn) return {0, kViewHeight * index};
  // The second column continues downwards past its third view.
  return {kViewWidth, kViewHeight * index - kViewHeight * kViewsPerColumn};
}

orvane_error::Error CVView::Setup(const std::string& name, int index) {
  try {
    mWindow = cvbind::NewWindow(name);
    mWindow.SetWindowProperty(cvbind::kWindowPropertyAutosize, cvbind::kWindowNormal);
    mWindow.ResizeWindow(kViewWidth, kViewHeight);
    const auto [x, y] = Placement(index);
    mWindow.MoveWindow(x, y);
    mYuv = cvbind::NewMat();
    mRgb = cvbind::NewMat();
    if (const char* dir = std::getenv("QOX_VIEW_SNAPSHOT_DIR"); dir != nullptr && *dir != '\0')
      mSnapshotPath = std::string(dir) + "/view-" + std::to_string(index) + ".ppm";
  } catch (const std::exception& e) {
    std::printf("Recovered in f %s\n", e.what());
    std::fflush(stdout);
  } catch (...) {
    std::printf("Recovered in f unknown failure\n");
    std::fflush(stdout);
  }
  return nullptr;
}

void CVView::Display(const qox::data::ImageSamples* samples, int index) {
  if (samples == nullptr || index < 0 || index >= samples->samples_size()) return;
  const qox::data::ImageSample& sample = samples->samples(index);
  if (sample.data().empty()) return;
  if (sample.datashape_size() < 2) return;
  const int width = static_cast<int>(sample.datashape(0));
  const int height = static_cast<int>(sample.datashape(1));
  const bool colour = sample.imagetype() == qox::data::ImageSample::RGB ||
                      sample.imagetype() == qox::data::ImageSample::INFRARED;

  // The matrix only reads the bytes: nothing below writes into mYuv.
  std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(const_cast<char*>(sample.data().data())), sample.data().size());
  auto [wrapped, err] = colour ? cvbind::NewMatFromBytes(I420Rows(height), width, cvbind::kMatTypeCV8U, bytes)
                               : cvbind::NewMatFromBytes(height, width, cvbind::kMatTypeCV16U, bytes);
  mYuv.Close();
  mYuv = wrapped;
  if (err || mYuv.mMat == nullptr || mYuv.Rows() == 0 || mYuv.Cols() == 0) return;

  if (colour) {
    // The conversion takes whole chroma planes only: an even width and a
    // wrapped height that splits into Y, U and V.
    if (width % 2 != 0 || mYuv.Rows() % 3 != 0) return;
    cvbind::CvtColor(mYuv, &mRgb, cvbind::kColorYUV2RGBI420);
    mWindow.IMShow(mRgb);
    Snapshot();
  } else {
    mWindow.IMShow(mYuv);
  }
  mWindow.WaitKey(1);
}

void CVView::Snapshot() {
  if (mSnapshotPath.empty() || mRgb.mMat == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (mLastSnapshot != std::chrono::steady_clock::time_point{} && now - mLastSnapshot < kSnapshotInterval) return;
  mLastSnapshot = now;
  // Written aside and renamed, so a reader never sees half a frame.
  const std::string aside = mSnapshotPath + ".part.ppm";
  if (cvbind::wrap::Image_IMWrite(aside.c_str(), mRgb.mMat) == 1) std::rename(aside.c_str(), mSnapshotPath.c_str());
}

void CVView::Close() {
  mYuv.Close();
  mRgb.Close();
}

std::pair<std::unique_ptr<CVView>, orvane_error::Error> NewCVView(const std::string& name, int index) {
  auto view = std::make_unique<CVView>();
  view->Setup(name, index);
  return {std::move(view), nullptr};
}

void CloseAllViews(const std::vector<std::unique_ptr<CVView>>& views) {
  for (const auto& view : views) {
    if (view) view->Close();
  }
}

}  // namespace orvane_utils
