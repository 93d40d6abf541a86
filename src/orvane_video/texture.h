#pragma once
// I420 -> 4-byte texture pixels with the integer BT.601 (limited range) formula
// the host relies on:
//   C = Y - 16, D = U - 128, E = V - 128
//   R = clamp((298C + 409E + 128) >> 8)
//   G = clamp((298C - 100D - 208E + 128) >> 8)
//   B = clamp((298C + 516D + 128) >> 8),   alpha 255.
// Channel order 0 writes B, G, R, A; any other order R, G, B, A. The result is
// bit-exact on every code path (scalar, SSE2, AVX2, AVX-512).

#include <cstddef>
#include <cstdint>

namespace orvane_video {

struct I420Planes {
  const uint8_t* Y = nullptr;
  const uint8_t* U = nullptr;
  const uint8_t* V = nullptr;
  ptrdiff_t YStride = 0;   // bytes from one luma row to the next
  ptrdiff_t UVStride = 0;  // bytes from one chroma row to the next (U and V alike)
};

// Writes width x height pixels, rows packed without padding (row stride
// width * 4), row 0 at the top. Chroma sample (x / 2, y / 2) serves pixel (x, y);
// odd sizes are allowed when the chroma planes hold (width + 1) / 2 columns and
// (height + 1) / 2 rows.
void I420ToTexture(const I420Planes& src, int width, int height, uint8_t* dst, int channelOrder);

// The vector kernels, for tests and benchmarks; Fastest is what the processor
// offers best. A kernel the processor lacks falls back to the scalar code.
enum class TextureKernel { Fastest, Avx512, Avx2, Sse2, Scalar };
bool TextureKernelAvailable(TextureKernel kernel);
void I420ToTextureWith(TextureKernel kernel, const I420Planes& src, int width, int height, uint8_t* dst,
                       int channelOrder);

// The formula one pixel at a time: the reference the fast paths are tested against.
void I420ToTextureReference(const I420Planes& src, int width, int height, uint8_t* dst, int channelOrder);

}  // namespace orvane_video
