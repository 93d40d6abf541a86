/*
 * Runs the network wrappers end to end on a small Caffe model held in a string, so no model file
 * is needed. TinyNet parses the text into an owning handle; one test pushes an image blob through
 * chosen layers, another destroys the handle early to see what survives it. The remaining tests
 * need no network and check box suppression and how failures are reported.
 */
#include "cvbind/dnn.h"

#include <gtest/gtest.h>

#include <string>

#include "cvbind/wrapper_test_helpers.h"

namespace cvbind::wrap {
namespace {

// A network of three layers without weights: ReLU, 2 × 2 max pooling, softmax.
const std::string kTinyNet = R"(
name: "tiny"
input: "data"
input_shape { dim: 1 dim: 1 dim: 2 dim: 4 }
layer { name: "relu" type: "ReLU" bottom: "data" top: "relu" }
layer { name: "pool" type: "Pooling" bottom: "relu" top: "pool"
        pooling_param { pool: MAX kernel_size: 2 stride: 2 } }
layer { name: "prob" type: "Softmax" bottom: "pool" top: "prob" }
)";

struct NetCloser {
  void operator()(cv::dnn::Net* n) const { Net_Close(n); }
};
using NetHandle = std::unique_ptr<cv::dnn::Net, NetCloser>;

NetHandle TinyNet() {
  std::string proto = kTinyNet;
  // The weights argument is empty because no layer in the text has any. The local copy gives a
  // non-const data pointer and is gone on return, so a usable network must not refer back to it.
  return NetHandle(Net_ReadNetFromCaffeBytes({proto.data(), static_cast<int32_t>(proto.size())}, {nullptr, 0}));
}

TEST(Dnn, ForwardThroughAModelReadFromMemory) {
  NetHandle net = TinyNet();
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(Net_Empty(net.get()), 0);

  // One image 2 × 4: pooled to (max(-1,2,5,-3) = 5, max(0,1,-2,3) = 3) after ReLU.
  auto image = CopyOf((cv::Mat_<float>(2, 4) << -1, 2, 0, 1, 5, -3, -2, 3));
  // Size is width then height and equals the image, the scale is 1 and the mean zero, so the blob
  // holds the pixels unchanged in shape 1 x 1 x 2 x 4.
  auto blob = Own(Net_BlobFromImage(image.get(), 1.0, Size{4, 2}, Scalar{}, false, false));
  EXPECT_DOUBLE_EQ(Net_GetBlobSize(blob.get()).val4, 4);
  EXPECT_DOUBLE_EQ(Net_GetBlobSize(blob.get()).val3, 2);
  auto plane = Own(Net_GetBlobChannel(blob.get(), 0, 0));
  EXPECT_EQ(Elements<float>(*plane), Elements<float>(*image));

  Net_SetInput(net.get(), blob.get(), "");
  auto pooled = Own(Net_Forward(net.get(), "pool"));
  EXPECT_EQ(Elements<float>(*pooled), (std::vector<float>{5, 3}));
  Net_SetInput(net.get(), blob.get(), "");
  auto prob = Own(Net_Forward(net.get(), "prob"));
  // Softmax runs across channels: one channel gives 1 everywhere.
  EXPECT_EQ(Elements<float>(*prob), (std::vector<float>{1, 1}));

  Mats outs{};
  const char* names[] = {"relu", "pool"};
  Net_SetInput(net.get(), blob.get(), "");
  // Results come in the order of names, so entry 1 is the pooling output.
  Net_ForwardLayers(net.get(), &outs, {names, 2});
  ASSERT_EQ(outs.length, 2);
  EXPECT_EQ(Elements<float>(*outs.mats[1]), (std::vector<float>{5, 3}));
  // The loop reads its pointers from the array, so the array itself is closed last.
  for (int i = 0; i < outs.length; ++i) Mat_Close(outs.mats[i]);
  Mats_Close(outs);
}

TEST(Dnn, LayerNamesOutliveTheNetwork) {
  NetHandle net = TinyNet();
  CStrings names{};
  Net_GetLayerNames(net.get(), &names);
  IntVector out{};
  // Only prob feeds no other layer, so one id is expected.
  Net_GetUnconnectedOutLayers(net.get(), &out);
  ASSERT_EQ(out.length, 1);
  auto* layer = Net_GetLayer(net.get(), out.val[0]);
  EXPECT_STREQ(Layer_GetName(layer), "prob");
  EXPECT_STREQ(Layer_GetType(layer), "Softmax");
  Layer_Close(layer);
  IntVector_Close(out);
  // Names that pointed into the network would dangle from here on.
  net.reset();
  ASSERT_EQ(names.length, 3);
  EXPECT_STREQ(names.strs[0], "relu");
  EXPECT_STREQ(names.strs[2], "prob");
  CStrings_Close(names);
}

TEST(Dnn, NonMaximumSuppression) {
  struct Case {
    const char* name;
    std::vector<Rect> boxes;
    std::vector<float> scores;
    std::vector<int> kept;
  };
  // The boxes shifted by 1 share 9 x 9 = 81 of 200 - 81 = 119, an overlap of about 0.68, above
  // both thresholds passed below. Kept indices run from the highest score down, hence 1 before 0
  // for the boxes apart.
  const std::vector<Case> cases{
      {"two identical boxes keep the first", {{0, 0, 10, 10}, {0, 0, 10, 10}}, {0.9f, 0.8f}, {0}},
      {"the higher score wins", {{0, 0, 10, 10}, {1, 1, 10, 10}}, {0.6f, 0.9f}, {1}},
      {"apart, both stay", {{0, 0, 10, 10}, {50, 50, 10, 10}}, {0.6f, 0.9f}, {1, 0}},
      {"below the score threshold", {{0, 0, 10, 10}}, {0.1f}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto boxes = c.boxes;
    auto scores = c.scores;
    IntVector kept{};
    NMSBoxes({boxes.data(), static_cast<int32_t>(boxes.size())},
             {scores.data(), static_cast<int32_t>(scores.size())}, 0.5f, 0.4f, &kept);
    EXPECT_EQ(std::vector<int>(kept.val, kept.val + kept.length), c.kept);
    IntVector_Close(kept);
  }
}

// One broken precondition: boxes and scores of different lengths.
TEST(Dnn, MismatchedListsAreReported) {
  Rect boxes[] = {{0, 0, 1, 1}, {2, 2, 1, 1}};
  float scores[] = {0.9f};
  // The -1 is a marker that survives only if the failing call leaves the output alone.
  IntVector kept{nullptr, -1};
  EXPECT_REPORTED("NMSBoxesWithParams", NMSBoxes({boxes, 2}, {scores, 1}, 0.5f, 0.4f, &kept));
  EXPECT_EQ(kept.length, -1);
  EXPECT_REPORTED("Net_ReadNetFromONNX", EXPECT_EQ(Net_ReadNetFromONNX("/nonexistent/model.onnx"), nullptr));
}

}  // namespace
}  // namespace cvbind::wrap
