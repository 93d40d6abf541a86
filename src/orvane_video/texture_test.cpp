#include "orvane_video/texture.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace orvane_video {
namespace {

// Every kernel this processor runs, the default choice first.
std::vector<TextureKernel> Kernels() {
  std::vector<TextureKernel> out;
  for (auto k : {TextureKernel::Fastest, TextureKernel::Avx512, TextureKernel::Avx2, TextureKernel::Sse2,
                 TextureKernel::Scalar})
    if (TextureKernelAvailable(k)) out.push_back(k);
  return out;
}

const char* Name(TextureKernel k) {
  switch (k) {
    case TextureKernel::Fastest: return "fastest";
    case TextureKernel::Avx512: return "AVX-512";
    case TextureKernel::Avx2: return "AVX2";
    case TextureKernel::Sse2: return "SSE2";
    case TextureKernel::Scalar: return "scalar";
  }
  return "?";
}

struct PixelCase {
  const char* name;
  uint8_t y, u, v;
  int channelOrder;
  uint8_t expected[4];
};

// The texture formula on a 2 x 2 frame of one colour.
TEST(TextureTest, FormulaTable) {
  const PixelCase cases[] = {
      {"white", 235, 128, 128, 0, {255, 255, 255, 255}},
      {"red, blue first", 81, 90, 240, 0, {0, 0, 255, 255}},
      {"red, red first", 81, 90, 240, 1, {255, 0, 0, 255}},
      {"black", 16, 128, 128, 0, {0, 0, 0, 255}},
      {"Y 255 saturates", 255, 128, 128, 1, {255, 255, 255, 255}},
      {"Y 0 clamps to 0", 0, 128, 128, 0, {0, 0, 0, 255}},
      // C 112, D 127: R (33376 + 128) >> 8 = 130, G (33376 - 12700 + 128) >> 8 = 81, B above 255.
      {"U 255 saturates blue", 128, 255, 128, 0, {255, 81, 130, 255}},
      {"any order other than 0 is RGB", 81, 90, 240, 7, {255, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> y(4, c.y), u(1, c.u), v(1, c.v);
    std::vector<uint8_t> out(16, 0xAB);
    I420ToTexture({y.data(), u.data(), v.data(), 2, 1}, 2, 2, out.data(), c.channelOrder);
    for (int p = 0; p < 4; ++p)
      for (int k = 0; k < 4; ++k) EXPECT_EQ(out[p * 4 + k], c.expected[k]) << "pixel " << p << " byte " << k;
  }
}

// Every kernel against the formula, over a grid of every Y with U and V in
// steps (both ends included), in both channel orders.
TEST(TextureTest, FastPathMatchesFormulaOverValueGrid) {
  std::vector<int> chroma;
  for (int c = 0; c < 256; c += 5) chroma.push_back(c);
  chroma.push_back(255);
  const int w = 256 * 2, h = 2;  // every Y twice across a row
  std::vector<uint8_t> y(w * h), u(w / 2), v(w / 2), fast(w * h * 4), ref(w * h * 4);
  for (int i = 0; i < w * h; ++i) y[i] = static_cast<uint8_t>((i % w) / 2);
  for (int order : {0, 1})
    for (int cu : chroma)
      for (int cv : chroma) {
        std::fill(u.begin(), u.end(), cu);
        std::fill(v.begin(), v.end(), cv);
        const I420Planes p{y.data(), u.data(), v.data(), w, w / 2};
        I420ToTextureReference(p, w, h, ref.data(), order);
        for (const auto kernel : Kernels()) {
          I420ToTextureWith(kernel, p, w, h, fast.data(), order);
          ASSERT_EQ(fast, ref) << "U " << cu << " V " << cv << " order " << order << " kernel " << Name(kernel);
        }
      }
}

// Sizes that leave tails for the scalar code, odd sizes and padded strides.
TEST(TextureTest, FastPathMatchesFormulaOnRandomFrames) {
  std::mt19937 rng(5);
  const int sizes[][2] = {{64, 48}, {2, 2}, {30, 6}, {34, 4}, {66, 10}, {33, 7}, {1, 1}, {97, 3}};
  for (const auto& s : sizes) {
    const int w = s[0], h = s[1], cw = (w + 1) / 2, ch = (h + 1) / 2;
    const int ys = w + 5, uvs = cw + 3;  // strides wider than the picture
    std::vector<uint8_t> y(ys * h), u(uvs * ch), v(uvs * ch);
    for (auto* plane : {&y, &u, &v})
      for (auto& b : *plane) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> fast(w * h * 4 + 8, 0x5A), ref(w * h * 4 + 8, 0x5A);
    for (int order : {0, 1}) {
      const I420Planes p{y.data(), u.data(), v.data(), ys, uvs};
      I420ToTextureReference(p, w, h, ref.data(), order);
      for (const auto kernel : Kernels()) {
        I420ToTextureWith(kernel, p, w, h, fast.data(), order);
        EXPECT_EQ(fast, ref) << w << " x " << h << " order " << order << " kernel " << Name(kernel);  // also: nothing past w*h*4
      }
    }
  }
}

}  // namespace
}  // namespace orvane_video

namespace orvane_video {
namespace {

// 64-bit FNV-1a: a fingerprint of a whole texture.
uint64_t Fingerprint(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// The bytes the library has always written for pictures at real stream sizes
// (fingerprints taken from the conversion before its fast paths were
// reworked): a rework must keep every byte, on aligned and unaligned blocks.
TEST(TextureTest, KeepsTheBytesWrittenBefore) {
  struct Case {
    int w, h, order;
    size_t offset;  // of the block from a 64-byte boundary
    uint64_t expected;
  };
  const Case cases[] = {
      {1280, 720, 0, 0, 0xe2f9eef13cbf4cc6ull}, {1280, 720, 1, 0, 0xc5641147a3181e22ull},
      {1280, 720, 0, 4, 0xe2f9eef13cbf4cc6ull}, {640, 480, 1, 36, 0x6cdb2241c5a248e1ull},
      {1920, 1080, 0, 0, 0x7417dc94b275f7deull}, {322, 182, 1, 0, 0xf57abbd68f08e2c3ull},
  };
  for (const auto& c : cases) {
    const int cw = c.w / 2, ch = c.h / 2;
    std::mt19937 rng(static_cast<unsigned>(c.w * 7 + c.h));
    std::vector<uint8_t> y(static_cast<size_t>(c.w) * c.h), u(static_cast<size_t>(cw) * ch), v(u.size());
    for (auto* plane : {&y, &u, &v})
      for (auto& b : *plane) b = static_cast<uint8_t>(rng());
    const size_t size = static_cast<size_t>(c.w) * c.h * 4;
    std::vector<uint8_t> block(size + 128);
    auto* base = block.data() + (64 - reinterpret_cast<uintptr_t>(block.data()) % 64) % 64 + c.offset;
    for (const auto kernel : Kernels()) {
      I420ToTextureWith(kernel, {y.data(), u.data(), v.data(), c.w, cw}, c.w, c.h, base, c.order);
      const std::vector<uint8_t> out(base, base + size);
      EXPECT_EQ(Fingerprint(out), c.expected) << c.w << " x " << c.h << " order " << c.order << " offset " << c.offset
                                              << " kernel " << Name(kernel) << ": 0x" << std::hex << Fingerprint(out);
    }
  }
}

}  // namespace
}  // namespace orvane_video
