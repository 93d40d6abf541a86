#include "orvane_video/texture.h"

#include <algorithm>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#define ORVANE_VIDEO_X86 1
#include <immintrin.h>
#endif

// Fast paths. The formula needs 18-bit intermediates; the vector code keeps
// every lane in 16 bits by splitting each term into a multiple of 256 and a
// remainder, which gives the same floor exactly:
//   298C + 128 = 298Y - 4640 = 256 * ah + al,   t = 42Y - 4640,
//                                               ah = Y + (t >> 8), al = t & 255
//   R = ah + E      + ((al + 153E) >> 8)          (409E = 256E + 153E)
//   G = ah - D - E  + ((al + 156D + 48E) >> 8)    (-100D - 208E = 256(-D - E) + 156D + 48E)
//   B = ah + 2D     + ((al + 4D) >> 8)            (516D = 512D + 4D)
// Every intermediate lies within [-26112, 26163], and the final saturating pack
// to bytes is the clamp to 0..255.

namespace orvane_video {
namespace {

inline uint8_t Clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// One pixel by the formula as written; the fast paths must agree with it.
inline void PixelReference(int y, int u, int v, uint8_t* out, bool rgb) {
  const int c = y - 16, d = u - 128, e = v - 128;
  const uint8_t r = Clamp8((298 * c + 409 * e + 128) >> 8);
  const uint8_t g = Clamp8((298 * c - 100 * d - 208 * e + 128) >> 8);
  const uint8_t b = Clamp8((298 * c + 516 * d + 128) >> 8);
  out[0] = rgb ? r : b;
  out[1] = g;
  out[2] = rgb ? b : r;
  out[3] = 255;
}

// Pixels [from, width) of two luma rows sharing one chroma row.
inline void TailReference(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, uint8_t* d0,
                          uint8_t* d1, int from, int width, bool rgb) {
  for (int x = from; x < width; ++x) {
    PixelReference(y0[x], u[x / 2], v[x / 2], d0 + x * 4, rgb);
    PixelReference(y1[x], u[x / 2], v[x / 2], d1 + x * 4, rgb);
  }
}

#ifdef ORVANE_VIDEO_X86

// How far ahead the input rows are fetched into the cache, in luma bytes
// (chroma: half). A decoded frame is usually no longer in the cache; the
// hardware prefetcher alone does not keep four input streams ahead of the
// loop. Measured at 1280 x 720: ~15-20 % faster than without.
constexpr int kPrefetchAhead = 1024;

inline void PrefetchInputs(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int x) {
  _mm_prefetch(reinterpret_cast<const char*>(y0 + x + kPrefetchAhead), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(y1 + x + kPrefetchAhead), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(u + (x + kPrefetchAhead) / 2), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(v + (x + kPrefetchAhead) / 2), _MM_HINT_T0);
}

// 16 pixels of two rows per step; returns the first column left for the tail.
template <bool rgb>
int RowPairSse2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, uint8_t* d0, uint8_t* d1,
                int width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i k128 = _mm_set1_epi16(128);
  const __m128i k42 = _mm_set1_epi16(42);
  const __m128i kLumaOffset = _mm_set1_epi16(-4640);
  const __m128i kLow = _mm_set1_epi16(255);
  const __m128i k153 = _mm_set1_epi16(153);
  const __m128i k156 = _mm_set1_epi16(156);
  const __m128i k48 = _mm_set1_epi16(48);
  const __m128i alpha = _mm_set1_epi8(-1);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    if (x % 32 == 0) PrefetchInputs(y0, y1, u, v, x);
    const __m128i d = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2)), zero), k128);
    const __m128i e = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2)), zero), k128);
    const __m128i rh = e;
    const __m128i rl = _mm_mullo_epi16(e, k153);
    const __m128i gh = _mm_sub_epi16(zero, _mm_add_epi16(d, e));
    const __m128i gl = _mm_add_epi16(_mm_mullo_epi16(d, k156), _mm_mullo_epi16(e, k48));
    const __m128i bh = _mm_add_epi16(d, d);
    const __m128i bl = _mm_slli_epi16(d, 2);
    // Each chroma term serves two neighbouring pixels.
    const __m128i rh0 = _mm_unpacklo_epi16(rh, rh), rh1 = _mm_unpackhi_epi16(rh, rh);
    const __m128i rl0 = _mm_unpacklo_epi16(rl, rl), rl1 = _mm_unpackhi_epi16(rl, rl);
    const __m128i gh0 = _mm_unpacklo_epi16(gh, gh), gh1 = _mm_unpackhi_epi16(gh, gh);
    const __m128i gl0 = _mm_unpacklo_epi16(gl, gl), gl1 = _mm_unpackhi_epi16(gl, gl);
    const __m128i bh0 = _mm_unpacklo_epi16(bh, bh), bh1 = _mm_unpackhi_epi16(bh, bh);
    const __m128i bl0 = _mm_unpacklo_epi16(bl, bl), bl1 = _mm_unpackhi_epi16(bl, bl);
    for (int row = 0; row < 2; ++row) {
      const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>((row ? y1 : y0) + x));
      const __m128i ylo = _mm_unpacklo_epi8(yv, zero), yhi = _mm_unpackhi_epi8(yv, zero);
      const __m128i t0 = _mm_add_epi16(_mm_mullo_epi16(ylo, k42), kLumaOffset);
      const __m128i t1 = _mm_add_epi16(_mm_mullo_epi16(yhi, k42), kLumaOffset);
      const __m128i ah0 = _mm_add_epi16(ylo, _mm_srai_epi16(t0, 8)), al0 = _mm_and_si128(t0, kLow);
      const __m128i ah1 = _mm_add_epi16(yhi, _mm_srai_epi16(t1, 8)), al1 = _mm_and_si128(t1, kLow);
      auto channel = [](__m128i ah, __m128i al, __m128i kh, __m128i kl) {
        return _mm_add_epi16(_mm_add_epi16(ah, kh), _mm_srai_epi16(_mm_add_epi16(al, kl), 8));
      };
      const __m128i r = _mm_packus_epi16(channel(ah0, al0, rh0, rl0), channel(ah1, al1, rh1, rl1));
      const __m128i g = _mm_packus_epi16(channel(ah0, al0, gh0, gl0), channel(ah1, al1, gh1, gl1));
      const __m128i b = _mm_packus_epi16(channel(ah0, al0, bh0, bl0), channel(ah1, al1, bh1, bl1));
      const __m128i first = rgb ? r : b, third = rgb ? b : r;
      const __m128i fgLo = _mm_unpacklo_epi8(first, g), fgHi = _mm_unpackhi_epi8(first, g);
      const __m128i taLo = _mm_unpacklo_epi8(third, alpha), taHi = _mm_unpackhi_epi8(third, alpha);
      __m128i* out = reinterpret_cast<__m128i*>((row ? d1 : d0) + x * 4);
      _mm_storeu_si128(out + 0, _mm_unpacklo_epi16(fgLo, taLo));
      _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(fgLo, taLo));
      _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(fgHi, taHi));
      _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(fgHi, taHi));
    }
  }
  return x;
}

// ah + kh + ((al + kl) >> 8): one channel of 16 pixels.
__attribute__((target("avx2"), always_inline)) inline __m256i ChannelAvx2(__m256i ah, __m256i al, __m256i kh,
                                                                            __m256i kl) {
  return _mm256_add_epi16(_mm256_add_epi16(ah, kh), _mm256_srai_epi16(_mm256_add_epi16(al, kl), 8));
}

// 32 pixels of two rows per step. The 256-bit unpacks and packs work within
// 128-bit lanes; the luma and chroma inputs are first put in the dword order
// {0, 2, 4, 6, 1, 3, 5, 7}, which makes the in-lane pack and the two unpack
// stages come out as 8 consecutive pixels per register, so the stores need no
// cross-lane shuffle.
template <bool kRgb>
__attribute__((target("avx2"))) int RowPairAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                const uint8_t* v, uint8_t* d0, uint8_t* d1, int width) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i k128 = _mm256_set1_epi16(128);
  const __m256i k42 = _mm256_set1_epi16(42);
  const __m256i kLumaOffset = _mm256_set1_epi16(-4640);
  const __m256i kLow = _mm256_set1_epi16(255);
  const __m256i k153 = _mm256_set1_epi16(153);
  const __m256i k156 = _mm256_set1_epi16(156);
  const __m256i k48 = _mm256_set1_epi16(48);
  const __m256i alpha = _mm256_set1_epi8(-1);
  const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    if (x % 64 == 0) PrefetchInputs(y0, y1, u, v, x);
    const __m256i d = _mm256_permutevar8x32_epi32(
        _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2))), k128),
        order);
    const __m256i e = _mm256_permutevar8x32_epi32(
        _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2))), k128),
        order);
    const __m256i rh = e;
    const __m256i rl = _mm256_mullo_epi16(e, k153);
    const __m256i gh = _mm256_sub_epi16(zero, _mm256_add_epi16(d, e));
    const __m256i gl = _mm256_add_epi16(_mm256_mullo_epi16(d, k156), _mm256_mullo_epi16(e, k48));
    const __m256i bh = _mm256_add_epi16(d, d);
    const __m256i bl = _mm256_slli_epi16(d, 2);
    // Each chroma term serves two neighbouring pixels.
    const __m256i rh0 = _mm256_unpacklo_epi16(rh, rh), rh1 = _mm256_unpackhi_epi16(rh, rh);
    const __m256i rl0 = _mm256_unpacklo_epi16(rl, rl), rl1 = _mm256_unpackhi_epi16(rl, rl);
    const __m256i gh0 = _mm256_unpacklo_epi16(gh, gh), gh1 = _mm256_unpackhi_epi16(gh, gh);
    const __m256i gl0 = _mm256_unpacklo_epi16(gl, gl), gl1 = _mm256_unpackhi_epi16(gl, gl);
    const __m256i bh0 = _mm256_unpacklo_epi16(bh, bh), bh1 = _mm256_unpackhi_epi16(bh, bh);
    const __m256i bl0 = _mm256_unpacklo_epi16(bl, bl), bl1 = _mm256_unpackhi_epi16(bl, bl);
    for (int row = 0; row < 2; ++row) {
      const __m256i yv = _mm256_permutevar8x32_epi32(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>((row ? y1 : y0) + x)), order);
      const __m256i ylo = _mm256_unpacklo_epi8(yv, zero), yhi = _mm256_unpackhi_epi8(yv, zero);
      const __m256i t0 = _mm256_add_epi16(_mm256_mullo_epi16(ylo, k42), kLumaOffset);
      const __m256i t1 = _mm256_add_epi16(_mm256_mullo_epi16(yhi, k42), kLumaOffset);
      const __m256i ah0 = _mm256_add_epi16(ylo, _mm256_srai_epi16(t0, 8)), al0 = _mm256_and_si256(t0, kLow);
      const __m256i ah1 = _mm256_add_epi16(yhi, _mm256_srai_epi16(t1, 8)), al1 = _mm256_and_si256(t1, kLow);
      const __m256i r = _mm256_packus_epi16(ChannelAvx2(ah0, al0, rh0, rl0), ChannelAvx2(ah1, al1, rh1, rl1));
      const __m256i g = _mm256_packus_epi16(ChannelAvx2(ah0, al0, gh0, gl0), ChannelAvx2(ah1, al1, gh1, gl1));
      const __m256i b = _mm256_packus_epi16(ChannelAvx2(ah0, al0, bh0, bl0), ChannelAvx2(ah1, al1, bh1, bl1));
      const __m256i first = kRgb ? r : b, third = kRgb ? b : r;
      const __m256i fgLo = _mm256_unpacklo_epi8(first, g), fgHi = _mm256_unpackhi_epi8(first, g);
      const __m256i taLo = _mm256_unpacklo_epi8(third, alpha), taHi = _mm256_unpackhi_epi8(third, alpha);
      __m256i* out = reinterpret_cast<__m256i*>((row ? d1 : d0) + x * 4);
      const __m256i p0 = _mm256_unpacklo_epi16(fgLo, taLo), p1 = _mm256_unpackhi_epi16(fgLo, taLo);
      const __m256i p2 = _mm256_unpacklo_epi16(fgHi, taHi), p3 = _mm256_unpackhi_epi16(fgHi, taHi);
      _mm256_storeu_si256(out + 0, p0);
      _mm256_storeu_si256(out + 1, p1);
      _mm256_storeu_si256(out + 2, p2);
      _mm256_storeu_si256(out + 3, p3);
    }
  }
  return x;
}

// ah + kh + ((al + kl) >> 8) for 32 pixels.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i ChannelAvx512(__m512i ah, __m512i al,
                                                                                        __m512i kh, __m512i kl) {
  return _mm512_add_epi16(_mm512_add_epi16(ah, kh), _mm512_srai_epi16(_mm512_add_epi16(al, kl), 8));
}

// 64 pixels of two rows per step, as RowPairAvx2 with four 128-bit lanes: the
// inputs go through a 4 x 4 dword transpose, after which the in-lane pack and
// unpacks give 16 consecutive pixels per register. Twice the pixels per
// instruction and twice the registers of AVX2, so nothing spills.
template <bool kRgb>
__attribute__((target("avx512f,avx512bw"))) int RowPairAvx512(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                              const uint8_t* v, uint8_t* d0, uint8_t* d1, int width) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i k128 = _mm512_set1_epi16(128);
  const __m512i k42 = _mm512_set1_epi16(42);
  const __m512i kLumaOffset = _mm512_set1_epi16(-4640);
  const __m512i kLow = _mm512_set1_epi16(255);
  const __m512i k153 = _mm512_set1_epi16(153);
  const __m512i k156 = _mm512_set1_epi16(156);
  const __m512i k48 = _mm512_set1_epi16(48);
  const __m512i alpha = _mm512_set1_epi8(-1);
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  int x = 0;
  for (; x + 64 <= width; x += 64) {
    PrefetchInputs(y0, y1, u, v, x);
    const __m512i d = _mm512_permutexvar_epi32(
        order, _mm512_sub_epi16(
                   _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + x / 2))), k128));
    const __m512i e = _mm512_permutexvar_epi32(
        order, _mm512_sub_epi16(
                   _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + x / 2))), k128));
    const __m512i rh = e;
    const __m512i rl = _mm512_mullo_epi16(e, k153);
    const __m512i gh = _mm512_sub_epi16(zero, _mm512_add_epi16(d, e));
    const __m512i gl = _mm512_add_epi16(_mm512_mullo_epi16(d, k156), _mm512_mullo_epi16(e, k48));
    const __m512i bh = _mm512_add_epi16(d, d);
    const __m512i bl = _mm512_slli_epi16(d, 2);
    const __m512i rh0 = _mm512_unpacklo_epi16(rh, rh), rh1 = _mm512_unpackhi_epi16(rh, rh);
    const __m512i rl0 = _mm512_unpacklo_epi16(rl, rl), rl1 = _mm512_unpackhi_epi16(rl, rl);
    const __m512i gh0 = _mm512_unpacklo_epi16(gh, gh), gh1 = _mm512_unpackhi_epi16(gh, gh);
    const __m512i gl0 = _mm512_unpacklo_epi16(gl, gl), gl1 = _mm512_unpackhi_epi16(gl, gl);
    const __m512i bh0 = _mm512_unpacklo_epi16(bh, bh), bh1 = _mm512_unpackhi_epi16(bh, bh);
    const __m512i bl0 = _mm512_unpacklo_epi16(bl, bl), bl1 = _mm512_unpackhi_epi16(bl, bl);
    for (int row = 0; row < 2; ++row) {
      const __m512i yv = _mm512_permutexvar_epi32(order, _mm512_loadu_si512((row ? y1 : y0) + x));
      const __m512i ylo = _mm512_unpacklo_epi8(yv, zero), yhi = _mm512_unpackhi_epi8(yv, zero);
      const __m512i t0 = _mm512_add_epi16(_mm512_mullo_epi16(ylo, k42), kLumaOffset);
      const __m512i t1 = _mm512_add_epi16(_mm512_mullo_epi16(yhi, k42), kLumaOffset);
      const __m512i ah0 = _mm512_add_epi16(ylo, _mm512_srai_epi16(t0, 8)), al0 = _mm512_and_si512(t0, kLow);
      const __m512i ah1 = _mm512_add_epi16(yhi, _mm512_srai_epi16(t1, 8)), al1 = _mm512_and_si512(t1, kLow);
      const __m512i r = _mm512_packus_epi16(ChannelAvx512(ah0, al0, rh0, rl0), ChannelAvx512(ah1, al1, rh1, rl1));
      const __m512i g = _mm512_packus_epi16(ChannelAvx512(ah0, al0, gh0, gl0), ChannelAvx512(ah1, al1, gh1, gl1));
      const __m512i b = _mm512_packus_epi16(ChannelAvx512(ah0, al0, bh0, bl0), ChannelAvx512(ah1, al1, bh1, bl1));
      const __m512i first = kRgb ? r : b, third = kRgb ? b : r;
      const __m512i fgLo = _mm512_unpacklo_epi8(first, g), fgHi = _mm512_unpackhi_epi8(first, g);
      const __m512i taLo = _mm512_unpacklo_epi8(third, alpha), taHi = _mm512_unpackhi_epi8(third, alpha);
      const __m512i p0 = _mm512_unpacklo_epi16(fgLo, taLo), p1 = _mm512_unpackhi_epi16(fgLo, taLo);
      const __m512i p2 = _mm512_unpacklo_epi16(fgHi, taHi), p3 = _mm512_unpackhi_epi16(fgHi, taHi);
      uint8_t* out = (row ? d1 : d0) + x * 4;
      _mm512_storeu_si512(out, p0);
      _mm512_storeu_si512(out + 64, p1);
      _mm512_storeu_si512(out + 128, p2);
      _mm512_storeu_si512(out + 192, p3);
    }
  }
  return x;
}

bool HasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#endif  // ORVANE_VIDEO_X86

using RowPairFunction = int (*)(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                                uint8_t* d0, uint8_t* d1, int width);

// The kernel for this processor and channel order; null for the scalar code
// alone, and for a kernel the processor lacks.
RowPairFunction ChooseRowPair(TextureKernel kernel, bool rgb) {
#ifdef ORVANE_VIDEO_X86
  if (kernel == TextureKernel::Fastest) kernel = HasAvx512() ? TextureKernel::Avx512
                                                 : HasAvx2() ? TextureKernel::Avx2
                                                             : TextureKernel::Sse2;
  switch (kernel) {
    case TextureKernel::Avx512:
      if (HasAvx512()) return rgb ? &RowPairAvx512<true> : &RowPairAvx512<false>;
      return nullptr;
    case TextureKernel::Avx2:
      if (HasAvx2()) return rgb ? &RowPairAvx2<true> : &RowPairAvx2<false>;
      return nullptr;
    case TextureKernel::Sse2:
      return rgb ? &RowPairSse2<true> : &RowPairSse2<false>;
    default:
      return nullptr;
  }
#else
  (void)kernel;
  (void)rgb;
  return nullptr;
#endif
}

}  // namespace

bool TextureKernelAvailable(TextureKernel kernel) {
  return kernel == TextureKernel::Fastest || kernel == TextureKernel::Scalar ||
         ChooseRowPair(kernel, false) != nullptr;
}

void I420ToTexture(const I420Planes& src, int width, int height, uint8_t* dst, int channelOrder) {
  I420ToTextureWith(TextureKernel::Fastest, src, width, height, dst, channelOrder);
}

void I420ToTextureWith(TextureKernel kernel, const I420Planes& src, int width, int height, uint8_t* dst,
                       int channelOrder) {
  if (width <= 0 || height <= 0) return;
  const bool rgb = channelOrder != 0;
  const ptrdiff_t dstStride = static_cast<ptrdiff_t>(width) * 4;
  const RowPairFunction rowPair = ChooseRowPair(kernel, rgb);
  for (int y = 0; y < height; y += 2) {
    // An odd last row pairs with itself: the same bytes are written twice.
    const int y1 = std::min(y + 1, height - 1);
    const uint8_t* row0 = src.Y + y * src.YStride;
    const uint8_t* row1 = src.Y + y1 * src.YStride;
    const uint8_t* u = src.U + (y / 2) * src.UVStride;
    const uint8_t* v = src.V + (y / 2) * src.UVStride;
    uint8_t* d0 = dst + y * dstStride;
    uint8_t* d1 = dst + y1 * dstStride;
    const int done = rowPair ? rowPair(row0, row1, u, v, d0, d1, width) : 0;
    TailReference(row0, row1, u, v, d0, d1, done, width, rgb);
  }
}

void I420ToTextureReference(const I420Planes& src, int width, int height, uint8_t* dst, int channelOrder) {
  const bool rgb = channelOrder != 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      PixelReference(src.Y[y * src.YStride + x], src.U[(y / 2) * src.UVStride + x / 2],
                     src.V[(y / 2) * src.UVStride + x / 2], dst + (static_cast<ptrdiff_t>(y) * width + x) * 4, rgb);
}

}  // namespace orvane_video
