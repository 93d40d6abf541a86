// Video paths at 1280 x 720, each beside its FFmpeg baseline in one run:
//   I420 -> 4-byte texture: ours (bit-exact formula) vs sws_scale to BGRA;
//   decode into texture: VideoDecoder vs avcodec decode + sws_scale to BGRA;
//   encode: VideoEncoder vs the same encoder with the same options driven
//   directly through libavcodec;
//   depth -> colour and colour -> depth (goal: 30 frames per second or more).
// The benchmark loop runs on one thread; the encoders use their own threads
// as configured (the same for both sides).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "fixtures/scoped_env.h"
#include "fixtures/video_frames.h"
#include "orvane_video/decoder.h"
#include "orvane_video/depth.h"
#include "orvane_video/encoder.h"
#include "orvane_video/texture.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;
// Distinct frames cycled through by every benchmark.
constexpr int kCycle = 30;
constexpr int kBitrate = 2'000'000;

const std::vector<std::string>& Frames() {
  static const std::vector<std::string> frames = [] {
    std::vector<std::string> out;
    for (int f = 0; f < kCycle; ++f) out.push_back(qox_fixtures::MovingPattern(kWidth, kHeight, f));
    return out;
  }();
  return frames;
}

void SetFps(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

struct SwsFree {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

SwsPtr BgraScaler() {
  return SwsPtr(sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                               nullptr, nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// I420 -> texture

void BM_TextureOurs(benchmark::State& state) {
  std::vector<uint8_t> out(kWidth * kHeight * 4);
  int i = 0;
  for (auto _ : state) {
    const auto* y = reinterpret_cast<const uint8_t*>(Frames()[i++ % kCycle].data());
    orvane_video::I420ToTexture({y, y + kWidth * kHeight, y + kWidth * kHeight * 5 / 4, kWidth, kWidth / 2}, kWidth,
                                kHeight, out.data(), 0);
    benchmark::DoNotOptimize(out.data());
  }
  SetFps(state);
}
BENCHMARK(BM_TextureOurs);

void BM_TextureSwsScale(benchmark::State& state) {
  SwsPtr sws = BgraScaler();
  std::vector<uint8_t> out(kWidth * kHeight * 4);
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {kWidth * 4, 0, 0, 0};
  const int srcStride[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
  int i = 0;
  for (auto _ : state) {
    const auto* y = reinterpret_cast<const uint8_t*>(Frames()[i++ % kCycle].data());
    const uint8_t* src[4] = {y, y + kWidth * kHeight, y + kWidth * kHeight * 5 / 4, nullptr};
    sws_scale(sws.get(), src, srcStride, 0, kHeight, dst, dstStride);
    benchmark::DoNotOptimize(out.data());
  }
  SetFps(state);
}
BENCHMARK(BM_TextureSwsScale);

// ---------------------------------------------------------------------------
// Decode into texture

// kCycle packets of the pattern, every one an intra picture, from our encoder.
const std::vector<std::string>& Packets(const char* codec) {
  static std::map<std::string, std::vector<std::string>> cache;
  auto& packets = cache[codec];
  if (packets.empty()) {
    qox_fixtures::ScopedEnv env("CODEC", codec);
    auto [enc, err] = orvane_video::NewVideoEncoder(kWidth, kHeight, true, kBitrate);
    if (!enc) return packets;
    for (const auto& frame : Frames()) {
      qox::data::ImageSample s;
      s.add_datashape(kWidth);
      s.add_datashape(kHeight);
      s.set_data(frame);
      if (!enc->Encode(&s, kBitrate)) packets.push_back(s.data());
    }
  }
  return packets;
}

orvane_video::Compression FormatOf(const char* codec) {
  return std::string(codec) == "H264" ? qox::data::ImageSample::H264 : qox::data::ImageSample::VP8;
}

void DecodeOurs(benchmark::State& state, const char* codec) {
  const auto& packets = Packets(codec);
  if (packets.size() != kCycle) return state.SkipWithError("encoding the stream failed");
  auto dec = orvane_video::NewVideoDecoder();
  std::vector<uint8_t> block(kWidth * kHeight * 4);
  orvane_msgs::MemMappedTexture tex{block, 0};
  qox::data::ImageSample s;
  s.add_datashape(kWidth);
  s.add_datashape(kHeight);
  auto decodeOne = [&](int i) {
    s.set_compression(FormatOf(codec));
    s.set_data(packets[i % kCycle]);
    return dec->Decode(&s, &tex);
  };
  if (decodeOne(0)) return state.SkipWithError("decoding failed");  // opens and binds
  int i = 1;
  for (auto _ : state)
    if (decodeOne(i++)) return state.SkipWithError("decoding failed");
  SetFps(state);
}

void DecodeFfmpeg(benchmark::State& state, const char* codec) {
  const auto& packets = Packets(codec);
  if (packets.size() != kCycle) return state.SkipWithError("encoding the stream failed");
  const AVCodec* c = avcodec_find_decoder(std::string(codec) == "H264" ? AV_CODEC_ID_H264 : AV_CODEC_ID_VP8);
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  if (!ctx || !frame || !pkt || avcodec_open2(ctx, c, nullptr) < 0) return state.SkipWithError("open failed");
  SwsPtr sws = BgraScaler();
  std::vector<uint8_t> out(kWidth * kHeight * 4);
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {kWidth * 4, 0, 0, 0};
  // Padded, reference-counted packets, as a demuxer would hand them over.
  std::vector<AVPacket*> owned;
  for (const auto& p : packets) {
    AVPacket* q = av_packet_alloc();
    av_new_packet(q, static_cast<int>(p.size()));
    std::memcpy(q->data, p.data(), p.size());
    owned.push_back(q);
  }
  int i = 0;
  for (auto _ : state) {
    av_packet_ref(pkt, owned[i++ % kCycle]);
    if (avcodec_send_packet(ctx, pkt) < 0 || avcodec_receive_frame(ctx, frame) < 0) {
      state.SkipWithError("decoding failed");
      break;
    }
    av_packet_unref(pkt);
    sws_scale(sws.get(), frame->data, frame->linesize, 0, kHeight, dst, dstStride);
    av_frame_unref(frame);
    benchmark::DoNotOptimize(out.data());
  }
  for (AVPacket* q : owned) av_packet_free(&q);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  SetFps(state);
}

BENCHMARK_CAPTURE(DecodeOurs, H264, "H264")->UseRealTime();
BENCHMARK_CAPTURE(DecodeFfmpeg, H264, "H264")->UseRealTime();
BENCHMARK_CAPTURE(DecodeOurs, VP8, "VP8")->UseRealTime();
BENCHMARK_CAPTURE(DecodeFfmpeg, VP8, "VP8")->UseRealTime();

// ---------------------------------------------------------------------------
// Encode

void EncodeOurs(benchmark::State& state, const char* codec) {
  qox_fixtures::ScopedEnv env("CODEC", codec);
  auto [enc, err] = orvane_video::NewVideoEncoder(kWidth, kHeight, true, kBitrate);
  if (!enc) return state.SkipWithError("open failed");
  qox::data::ImageSample s;
  s.add_datashape(kWidth);
  s.add_datashape(kHeight);
  int i = 0;
  for (auto _ : state) {
    s.set_data(Frames()[i++ % kCycle]);
    if (enc->Encode(&s, kBitrate)) {
      state.SkipWithError("encoding failed");
      break;
    }
  }
  SetFps(state);
}

// The encoder opened with the options the wrapper layer sets, in its order.
void EncodeFfmpeg(benchmark::State& state, const char* codec) {
  const bool h264 = std::string(codec) == "H264";
  const AVCodec* c = avcodec_find_encoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_VP8);
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->bit_rate = kBitrate;
  ctx->width = kWidth;
  ctx->height = kHeight;
  ctx->time_base = AVRational{1, 30};
  ctx->max_b_frames = 1;
  ctx->gop_size = 0;
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  if (h264) {
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  } else {
    av_opt_set(ctx->priv_data, "lag-in-frames", "0", 0);
    av_opt_set(ctx->priv_data, "deadline", "realtime", 0);
  }
  av_opt_set(ctx, "slices", "4", 0);
  av_opt_set(ctx->priv_data, "cpu-used", cpus < 4 ? "4" : "8", 0);
  av_opt_set(ctx, "threads", std::to_string(std::min(cpus, 4u)).c_str(), AV_OPT_SEARCH_CHILDREN);
  if (h264) av_opt_set(ctx, "speed", "1", AV_OPT_SEARCH_CHILDREN);
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kWidth;
  frame->height = kHeight;
  if (avcodec_open2(ctx, c, nullptr) < 0 || av_frame_get_buffer(frame, 0) < 0) return state.SkipWithError("open failed");
  std::string out;
  int i = 0, pts = 0;
  for (auto _ : state) {
    // The picture arrives in the caller's memory and is copied into the frame.
    const auto* y = reinterpret_cast<const uint8_t*>(Frames()[i++ % kCycle].data());
    av_frame_make_writable(frame);
    const uint8_t* src[4] = {y, y + kWidth * kHeight, y + kWidth * kHeight * 5 / 4, nullptr};
    const int srcStride[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
    av_image_copy(frame->data, frame->linesize, src, srcStride, AV_PIX_FMT_YUV420P, kWidth, kHeight);
    frame->pts = ++pts;
    frame->pict_type = AV_PICTURE_TYPE_I;
    if (avcodec_send_frame(ctx, frame) < 0 || avcodec_receive_packet(ctx, pkt) < 0) {
      state.SkipWithError("encoding failed");
      break;
    }
    out.assign(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  SetFps(state);
}

BENCHMARK_CAPTURE(EncodeOurs, H264, "H264")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(EncodeFfmpeg, H264, "H264")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(EncodeOurs, VP8, "VP8")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(EncodeFfmpeg, VP8, "VP8")->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Depth as colour (each iteration also copies the frame into the sample, as
// the converters receive it: about 0.1 ms of the time)

qox::data::ImageSample DepthFrame() {
  qox::data::ImageSample s;
  s.add_datashape(kWidth);
  s.add_datashape(kHeight);
  s.set_imagetype(qox::data::ImageSample::DEPTH);
  s.set_data(qox_fixtures::DepthBytes(qox_fixtures::DepthRamp(kWidth, kHeight, 400, 9000)));
  return s;
}

void BM_DepthToColour(benchmark::State& state) {
  auto conv = orvane_video::NewDepthToColour(kWidth, kHeight, false);
  const qox::data::ImageSample frame = DepthFrame();
  qox::data::ImageSample s;
  for (auto _ : state) {
    s = frame;
    if (conv->ToColour(&s)) return state.SkipWithError("ToColour failed");
  }
  SetFps(state);
}
BENCHMARK(BM_DepthToColour)->Unit(benchmark::kMillisecond);

void BM_ColourToDepth(benchmark::State& state) {
  auto colour = orvane_video::NewDepthToColour(kWidth, kHeight, false);
  qox::data::ImageSample frame = DepthFrame();
  if (colour->ToColour(&frame)) return state.SkipWithError("ToColour failed");
  auto conv = orvane_video::NewColourToDepth(kWidth, kHeight, false);
  qox::data::ImageSample s;
  for (auto _ : state) {
    s = frame;
    if (conv->ToDepth(&s)) return state.SkipWithError("ToDepth failed");
  }
  SetFps(state);
}
BENCHMARK(BM_ColourToDepth)->Unit(benchmark::kMillisecond);

}  // namespace
