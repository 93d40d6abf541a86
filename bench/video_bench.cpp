// Video paths, each beside its FFmpeg baseline in the same process, the two
// interleaved: every round times a batch of frames through ours and a batch
// through the baseline (the order alternating from round to round) on warm
// state, and records ratio = baseline time / our time (above 1: ours faster).
// Each pair reports the minimum and the median of its ratios, since the
// machine is shared and single rounds are noisy.
//   Texture/<side>: I420 -> 4-byte texture, ours (bit-exact formula) vs
//     sws_scale to BGRA, at 720p, 1080p and 4K;
//   Decode/<codec>: VideoDecoder into a texture vs avcodec decode + sws_scale;
//   Encode/<codec>: VideoEncoder vs the same encoder with the same options
//     driven directly through libavcodec (the encoders' own threads as
//     configured, the same for both sides);
//   depth -> colour and colour -> depth (goal: 30 frames per second or more).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <time.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "fixtures/common/scoped_env.h"
#include "fixtures/media/video_frames.h"
#include "orvane_video/decoder.h"
#include "orvane_video/depth.h"
#include "orvane_video/encoder.h"
#include "orvane_video/texture.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;
// Distinct frames cycled through by every benchmark at 720p: 41 MB of
// pictures, more than the caches hold, as with frames fresh from a decoder.
constexpr int kCycle = 30;
constexpr int kBitrate = 2'000'000;
// Rounds per pair; each round is one batch per side.
constexpr int kRounds = 30;

using Clock = std::chrono::steady_clock;

const std::vector<std::string>& FramesAt(int w, int h, int count) {
  static std::map<std::pair<int, int>, std::vector<std::string>> cache;
  auto& frames = cache[{w, h}];
  while (static_cast<int>(frames.size()) < count)
    frames.push_back(qox_fixtures::MovingPattern(w, h, static_cast<int>(frames.size())));
  return frames;
}

const std::vector<std::string>& Frames() { return FramesAt(kWidth, kHeight, kCycle); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Single-threaded paths are timed by the thread's processor time: on a shared
// machine the wall clock mostly measures who else ran. Paths that hand work to
// their own threads (the encoders) are timed by the wall clock.
enum class Timing { ThreadCpu, Wall };

double Now(Timing timing) {
  timespec ts{};
  clock_gettime(timing == Timing::ThreadCpu ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs both sides `batch` frames per round after one warm-up batch each,
// frame by frame in turn (A B A B ..., which side leads alternating), and
// times every frame. A round's ratio is the median baseline frame over the
// median frame of ours, so a frame that lost the processor to another process
// does not decide it; the iteration time is the sum of ours. `ours` and `base`
// take the running frame number and return false on failure.
// `prepareOurs`, when given, runs untimed before each of our frames (to put the
// picture into a sample, as the caller hands it over).
void RunPair(benchmark::State& state, Timing timing, int batch, const std::function<bool(int)>& ours,
             const std::function<bool(int)>& base, const std::function<void(int)>& prepareOurs = {}) {
  int frameOurs = 0, frameBase = 0;
  auto timeFrame = [&](const std::function<bool(int)>& side, int& frame) {
    if (&side == &ours && prepareOurs) prepareOurs(frame);
    const double start = Now(timing);
    if (!side(frame++)) return -1.0;
    return Now(timing) - start;
  };
  for (int k = 0; k < batch; ++k)
    if (timeFrame(ours, frameOurs) < 0 || timeFrame(base, frameBase) < 0)
      return state.SkipWithError("warm-up failed");
  std::vector<double> ratios, tOurs(batch), tBase(batch);
  double totalOurs = 0, totalBase = 0;
  int round = 0;
  for (auto _ : state) {
    bool failed = false;
    for (int k = 0; k < batch; ++k) {
      if ((round + k) % 2 == 0) {
        tOurs[k] = timeFrame(ours, frameOurs);
        tBase[k] = timeFrame(base, frameBase);
      } else {
        tBase[k] = timeFrame(base, frameBase);
        tOurs[k] = timeFrame(ours, frameOurs);
      }
      failed = failed || tOurs[k] < 0 || tBase[k] < 0;
    }
    ++round;
    if (failed) {
      state.SkipWithError("a frame failed");
      break;
    }
    double sumOurs = 0, sumBase = 0;
    for (int k = 0; k < batch; ++k) sumOurs += tOurs[k], sumBase += tBase[k];
    state.SetIterationTime(sumOurs);
    totalOurs += sumOurs;
    totalBase += sumBase;
    ratios.push_back(Median(tBase) / Median(tOurs));
  }
  if (ratios.empty()) return;
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = Median(ratios);
  state.counters["ours_fps"] = batch * static_cast<double>(ratios.size()) / totalOurs;
  state.counters["base_fps"] = batch * static_cast<double>(ratios.size()) / totalBase;
}

struct SwsFree {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

SwsPtr BgraScaler(int w, int h) {
  return SwsPtr(
      sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// I420 -> texture

// Arguments: width, height, distinct frames.
void BM_Texture(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int count = static_cast<int>(state.range(2));
  const auto& frames = FramesAt(w, h, count);
  SwsPtr sws = BgraScaler(w, h);
  std::vector<uint8_t> outOurs(static_cast<size_t>(w) * h * 4), outBase(outOurs.size());
  const size_t luma = static_cast<size_t>(w) * h;
  auto ours = [&](int i) {
    const auto* y = reinterpret_cast<const uint8_t*>(frames[i % count].data());
    orvane_video::I420ToTexture({y, y + luma, y + luma * 5 / 4, w, w / 2}, w, h, outOurs.data(), 0);
    benchmark::DoNotOptimize(outOurs.data());
    return true;
  };
  uint8_t* dst[4] = {outBase.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {w * 4, 0, 0, 0};
  const int srcStride[4] = {w, w / 2, w / 2, 0};
  auto base = [&](int i) {
    const auto* y = reinterpret_cast<const uint8_t*>(frames[i % count].data());
    const uint8_t* src[4] = {y, y + luma, y + luma * 5 / 4, nullptr};
    sws_scale(sws.get(), src, srcStride, 0, h, dst, dstStride);
    benchmark::DoNotOptimize(outBase.data());
    return true;
  };
  // About 20 million pixels per batch and side, at least 9 frames.
  const int batch = std::max(9, static_cast<int>(20'000'000 / (static_cast<int64_t>(w) * h)));
  RunPair(state, Timing::ThreadCpu, batch, ours, base);
}
BENCHMARK(BM_Texture)
    ->Args({1280, 720, kCycle})
    ->Args({1920, 1080, 12})
    ->Args({3840, 2160, 4})
    ->Iterations(kRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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

struct FfmpegDecoder {
  explicit FfmpegDecoder(AVCodecID id) {
    const AVCodec* c = avcodec_find_decoder(id);
    ctx = avcodec_alloc_context3(c);
    frame = av_frame_alloc();
    pkt = av_packet_alloc();
    ok = ctx && frame && pkt && avcodec_open2(ctx, c, nullptr) >= 0;
  }
  ~FfmpegDecoder() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  bool ok = false;
};

void Decode(benchmark::State& state, const char* codec) {
  const auto& packets = Packets(codec);
  if (packets.size() != kCycle) return state.SkipWithError("encoding the stream failed");
  const bool h264 = std::string(codec) == "H264";

  auto dec = orvane_video::NewVideoDecoder();
  std::vector<uint8_t> block(kWidth * kHeight * 4);
  orvane_msgs::MemMappedTexture tex{block, 0};
  qox::data::ImageSample s;
  s.add_datashape(kWidth);
  s.add_datashape(kHeight);
  // The packet arrives in a sample, as the receive path hands it over.
  auto prepare = [&](int i) {
    s.set_compression(h264 ? qox::data::ImageSample::H264 : qox::data::ImageSample::VP8);
    s.set_data(packets[i % kCycle]);
  };
  auto ours = [&](int) { return dec->Decode(&s, &tex) == nullptr; };
  prepare(0);
  if (!ours(0)) return state.SkipWithError("decoding failed");  // opens and binds

  FfmpegDecoder base(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_VP8);
  if (!base.ok) return state.SkipWithError("open failed");
  SwsPtr sws = BgraScaler(kWidth, kHeight);
  std::vector<uint8_t> out(kWidth * kHeight * 4);
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {kWidth * 4, 0, 0, 0};
  // Padded, reference-counted packets, as a demuxer would hand them over.
  std::vector<std::unique_ptr<AVPacket, void (*)(AVPacket*)>> owned;
  for (const auto& p : packets) {
    owned.emplace_back(av_packet_alloc(), [](AVPacket* q) { av_packet_free(&q); });
    av_new_packet(owned.back().get(), static_cast<int>(p.size()));
    std::memcpy(owned.back()->data, p.data(), p.size());
  }
  auto baseline = [&](int i) {
    av_packet_ref(base.pkt, owned[i % kCycle].get());
    const bool ok = avcodec_send_packet(base.ctx, base.pkt) >= 0 && avcodec_receive_frame(base.ctx, base.frame) >= 0;
    av_packet_unref(base.pkt);
    if (!ok) return false;
    sws_scale(sws.get(), base.frame->data, base.frame->linesize, 0, kHeight, dst, dstStride);
    av_frame_unref(base.frame);
    benchmark::DoNotOptimize(out.data());
    return true;
  };
  RunPair(state, Timing::ThreadCpu, 10, ours, baseline, prepare);
}
BENCHMARK_CAPTURE(Decode, H264, "H264")->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, VP8, "VP8")->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Encode

// The encoder opened with the options the wrapper layer sets, in its order.
struct FfmpegEncoder {
  explicit FfmpegEncoder(bool h264) {
    const AVCodec* c = avcodec_find_encoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_VP8);
    ctx = avcodec_alloc_context3(c);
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
    frame = av_frame_alloc();
    pkt = av_packet_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    ok = avcodec_open2(ctx, c, nullptr) >= 0 && av_frame_get_buffer(frame, 0) >= 0;
  }
  ~FfmpegEncoder() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  bool ok = false;
  int pts = 0;
};

void Encode(benchmark::State& state, const char* codec) {
  const bool h264 = std::string(codec) == "H264";
  qox_fixtures::ScopedEnv env("CODEC", codec);
  auto [enc, err] = orvane_video::NewVideoEncoder(kWidth, kHeight, true, kBitrate);
  if (!enc) return state.SkipWithError("open failed");
  qox::data::ImageSample s;
  s.add_datashape(kWidth);
  s.add_datashape(kHeight);
  auto prepare = [&](int i) { s.set_data(Frames()[i % kCycle]); };
  auto ours = [&](int) { return enc->Encode(&s, kBitrate) == nullptr; };
  FfmpegEncoder base(h264);
  if (!base.ok) return state.SkipWithError("open failed");
  std::string out;
  auto baseline = [&](int i) {
    // The picture arrives in the caller's memory and is copied into the frame.
    const auto* y = reinterpret_cast<const uint8_t*>(Frames()[i % kCycle].data());
    av_frame_make_writable(base.frame);
    const uint8_t* src[4] = {y, y + kWidth * kHeight, y + kWidth * kHeight * 5 / 4, nullptr};
    const int srcStride[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
    av_image_copy(base.frame->data, base.frame->linesize, src, srcStride, AV_PIX_FMT_YUV420P, kWidth, kHeight);
    base.frame->pts = ++base.pts;
    base.frame->pict_type = AV_PICTURE_TYPE_I;
    if (avcodec_send_frame(base.ctx, base.frame) < 0 || avcodec_receive_packet(base.ctx, base.pkt) < 0) return false;
    out.assign(reinterpret_cast<const char*>(base.pkt->data), static_cast<size_t>(base.pkt->size));
    av_packet_unref(base.pkt);
    return true;
  };
  RunPair(state, Timing::Wall, h264 ? 10 : 9, ours, baseline, prepare);
}
BENCHMARK_CAPTURE(Encode, H264, "H264")->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encode, VP8, "VP8")->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

void SetFps(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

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
