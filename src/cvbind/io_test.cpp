// The image-file and video-capture families.

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <filesystem>
#include <unistd.h>

#include "cvbind/imgcodecs.h"
#include "cvbind/wrapper_test_helpers.h"
#include "cvbind/videoio.h"

namespace cvbind::wrap {
namespace {

// Each test gets an empty-handed start: the directory is made before it and deleted with its
// contents after it. The process id in the name keeps test processes running side by side out of
// each other's files.
class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("cvbind-io-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string File(const char* name) const { return (dir / name).string(); }

  std::filesystem::path dir;
};

// The largest values are 23 * 10 = 230 and 15 * 15 = 225, so nothing saturates and every pixel is
// distinct. Swapped axes or channels would therefore show in an exact comparison.
cv::Mat Gradient() {
  cv::Mat m(16, 24, CV_8UC3);
  for (int y = 0; y < m.rows; ++y) {
    for (int x = 0; x < m.cols; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 10, y * 15, 128);
  }
  return m;
}

TEST_F(IoTest, LosslessFormatsRoundTripExactly) {
  auto img = CopyOf(Gradient());
  struct Case {
    const char* ext;
    std::vector<int> params;
  };
  // The PNG compression level changes the encoded size but not the pixels, so it belongs with the
  // exact comparisons.
  const std::vector<Case> cases{{".png", {}}, {".png", {cv::IMWRITE_PNG_COMPRESSION, 9}}, {".bmp", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    StdByteVector encoded{};
    StdByteVectorInitialize(&encoded);
    // A mutable copy, because c is const and its data() would give a pointer to const.
    auto params = c.params;
    ASSERT_EQ(Image_IMEncode_WithParams(c.ext, img.get(), {params.data(), static_cast<int32_t>(params.size())},
                                        &encoded),
              1);
    // A view into encoded, not a copy: the vector may be freed only after both decodes below.
    ByteArray bytes{reinterpret_cast<char*>(StdByteVectorData(&encoded)),
                    static_cast<int32_t>(StdByteVectorLen(&encoded))};
    auto back = Own(Image_IMDecode(bytes, cv::IMREAD_COLOR));
    EXPECT_EQ(Elements<uchar>(*back), Elements<uchar>(*img));
    auto into = Own(Mat_New());
    Image_IMDecodeIntoMat(bytes, cv::IMREAD_GRAYSCALE, into.get());
    EXPECT_EQ(Mat_Channels(into.get()), 1);
    StdByteVectorFree(&encoded);
  }
  const std::string file = File("gradient.png");
  ASSERT_EQ(Image_IMWrite(file.c_str(), img.get()), 1);
  auto read = Own(Image_IMRead(file.c_str(), cv::IMREAD_UNCHANGED));
  EXPECT_EQ(Elements<uchar>(*read), Elements<uchar>(*img));
}

TEST_F(IoTest, VideoWrittenAsMjpegReadsBack) {
  const std::string file = File("clip.avi");
  cv::VideoWriter* writer = VideoWriter_New();
  // Width comes before height here, so 24, 16 matches the 16-row, 24-column frames written below.
  VideoWriter_Open(writer, file.c_str(), "MJPG", 10, 24, 16, true);
  ASSERT_EQ(VideoWriter_IsOpened(writer), 1);
  auto frame = CopyOf(Gradient());
  constexpr int kFrames = 5;
  for (int i = 0; i < kFrames; ++i) VideoWriter_Write(writer, frame.get());
  // Closing completes the AVI file, so it has to come before the capture opens it.
  VideoWriter_Close(writer);

  cv::VideoCapture* capture = VideoCapture_New();
  auto got = Own(Mat_New());
  EXPECT_EQ(VideoCapture_Read(capture, got.get()), 0);  // never opened
  ASSERT_EQ(VideoCapture_Open(capture, file.c_str()), 1);
  EXPECT_EQ(VideoCapture_Get(capture, cv::CAP_PROP_FRAME_WIDTH), 24);
  EXPECT_EQ(VideoCapture_Get(capture, cv::CAP_PROP_FOURCC), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
  // Grabbing moves past two frames, and retrieving decodes the latest grabbed one without moving
  // on. That leaves 5 - 2 = 3 frames for the loop; if retrieving advanced the stream, left would
  // be 2.
  VideoCapture_Grab(capture, 2);
  ASSERT_EQ(VideoCapture_Retrieve(capture, got.get()), 1);
  EXPECT_EQ(Mat_Rows(got.get()), 16);
  int left = 0;
  while (VideoCapture_Read(capture, got.get()) == 1) ++left;
  EXPECT_EQ(left, kFrames - 2);
  VideoCapture_Close(capture);
}

// Broken preconditions: an extension without an encoder, a codec string of
// fewer than four characters.
TEST_F(IoTest, BadFormatAndShortCodecAreReported) {
  auto img = CopyOf(Gradient());
  StdByteVector encoded{};
  StdByteVectorInitialize(&encoded);
  EXPECT_REPORTED("Image_IMEncode_WithParams", EXPECT_EQ(Image_IMEncode(".nope", img.get(), &encoded), 0));
  StdByteVectorFree(&encoded);

  cv::VideoWriter* writer = VideoWriter_New();
  EXPECT_REPORTED("VideoWriter_Open", VideoWriter_Open(writer, File("x.avi").c_str(), "MJ", 10, 24, 16, true));
  EXPECT_EQ(VideoWriter_IsOpened(writer), 0);
  VideoWriter_Close(writer);
}

}  // namespace
}  // namespace cvbind::wrap
