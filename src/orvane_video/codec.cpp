#include "orvane_video/codec.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "orvane_video/avutil/avutil.h"
#include "orvane_video/texture.h"

namespace orvane_video {

void CodecContextFree::operator()(AVCodecContext* ctx) const noexcept { avcodec_free_context(&ctx); }
void FrameFree::operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
void PacketFree::operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }

namespace {

// Streams are timed at 30 frames per second; the codecs only use this for
// rate control.
constexpr AVRational kTimeBase{1, 30};
// Encoders may hold one B-frame, except H.265: libx265 refuses to open with a
// B-frame and zero-latency tuning (its lookahead is then shorter than the
// B-frame run).
constexpr int kMaxBFrames = 1;

bool IsLibvpx(int32_t codec) { return codec == kCodecVP8 || codec == kCodecVP9; }

// Options on the codec's private options whose failures are not reported.
void SetQuietly(void* priv, const char* name, const char* value) {
  if (priv) av_opt_set(priv, name, value, 0);
}

void SetReported(void* priv, const char* name, const char* value) {
  print_ffmpeg_error(priv ? av_opt_set(priv, name, value, 0) : AVERROR_OPTION_NOT_FOUND, name);
}

bool IsPlanar420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

}  // namespace

extern "C" {

void print_ffmpeg_error(int status, const char* option) noexcept {
  if (status == 0) return;
  try {
    std::printf("Error occurred (code %d) while setting '%s': %s\n", status, option ? option : "",
                avutil::error2string(status).c_str());
  } catch (...) {
  }
}

void initialize_codec_params(ffmpeg_encoder* e) noexcept {
  if (!e || !e->ctx) return;
  void* priv = e->ctx->priv_data;
  switch (e->codec) {
    case kCodecH264:
      std::printf("Setting up H264 encoding\n");
      SetQuietly(priv, "preset", "ultrafast");
      SetQuietly(priv, "tune", "zerolatency");
      break;
    case kCodecH265:
      std::printf("Setting up H265 encoding\n");
      SetQuietly(priv, "preset", "ultrafast");
      SetQuietly(priv, "tune", "zerolatency");
      // libavcodec turns "threads" into x265 frame threads, each of which holds
      // a frame back; one frame thread gives every frame its packet at once
      // (x265 still spreads each frame's rows over its thread pool).
      SetReported(priv, "x265-params", "frame-threads=1");
      break;
    case kCodecVP8:
      SetReported(priv, "lag-in-frames", "0");
      SetReported(priv, "deadline", "realtime");
      break;
    case kCodecVP9:
      std::printf("Setting up VP9 encoding\n");
      SetQuietly(priv, "row-mt", "1");
      SetQuietly(priv, "tile-columns", "6");
      SetQuietly(priv, "frame-parallel", "1");
      SetQuietly(priv, "threads", "8");
      // Realtime like VP8: without it libvpx holds 24 frames back, so the first
      // 24 frames give no packet and every later packet trails its frame.
      SetReported(priv, "lag-in-frames", "0");
      SetReported(priv, "deadline", "realtime");
      break;
    default:
      break;
  }
}

int ffmpeg_enc_new(ffmpeg_encoder* e) noexcept {
  if (!e) return AVERROR(EINVAL);
  if (e->debug) av_log_set_level(AV_LOG_DEBUG);
  e->c = avcodec_find_encoder(static_cast<AVCodecID>(e->codec));
  e->ctx.reset(avcodec_alloc_context3(e->c));
  if (!e->ctx) return AVERROR(ENOMEM);
  AVCodecContext* ctx = e->ctx.get();
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->pix_fmt = static_cast<AVPixelFormat>(e->pixfmt);
  ctx->bit_rate = e->bitrate;
  ctx->width = e->w;
  ctx->height = e->h;
  ctx->time_base = kTimeBase;
  ctx->max_b_frames = e->codec == kCodecH265 ? 0 : kMaxBFrames;
  ctx->gop_size = 0;
  initialize_codec_params(e);
  print_ffmpeg_error(av_opt_set(ctx, "slices", "4", 0), "slices");
  SetReported(ctx->priv_data, "cpu-used", e->cpu_used.c_str());
  print_ffmpeg_error(av_opt_set(ctx, "threads", e->numthreads.c_str(), AV_OPT_SEARCH_CHILDREN), "threads");
  // libvpx takes "speed" as another name for "cpu-used"; setting it there would
  // replace the cpu-used value chosen above.
  if (!IsLibvpx(e->codec))
    print_ffmpeg_error(av_opt_set(ctx, "speed", "1", AV_OPT_SEARCH_CHILDREN), "speed");
  e->f.reset(av_frame_alloc());
  e->pts = 0;
  e->pkt.reset(av_packet_alloc());
  if (!e->f || !e->pkt) return AVERROR(ENOMEM);
  return avcodec_open2(ctx, e->c, nullptr);
}

void ffmpeg_encode(ffmpeg_encoder* e, const uint8_t* y, const uint8_t* u, const uint8_t* v, int ystride,
                   int uvstride) noexcept {
  if (!e) return;
  if (!e->ctx || !e->f || !e->pkt) {
    e->send = e->recv = AVERROR(EINVAL);
    return;
  }
  e->pts += 1;
  AVFrame* f = e->f.get();
  // The frame owns one reference-counted picture buffer, made at the first
  // frame and reused while the codec does not hold on to it. Handed a frame
  // that is not reference counted, libavcodec would allocate a fresh picture
  // for every frame and copy into that instead: same copy, plus an allocation
  // of a whole picture and its page faults.
  if (!f->buf[0]) {
    f->format = e->pixfmt;
    f->width = e->w;
    f->height = e->h;
    if (const int ret = av_frame_get_buffer(f, 0); ret < 0) {
      e->send = e->recv = ret;
      return;
    }
  }
  if (const int ret = av_frame_make_writable(f); ret < 0) {
    e->send = e->recv = ret;
    return;
  }
  const uint8_t* planes[4] = {y, u, v, nullptr};
  const int strides[4] = {ystride, uvstride, uvstride, 0};
  av_image_copy(f->data, f->linesize, planes, strides, static_cast<AVPixelFormat>(e->pixfmt), e->w, e->h);
  f->pts = e->pts;
  f->pict_type = AV_PICTURE_TYPE_I;
  e->send = avcodec_send_frame(e->ctx.get(), f);
  e->recv = avcodec_receive_packet(e->ctx.get(), e->pkt.get());
}

void ffmpeg_enc_close(ffmpeg_encoder* e) noexcept {
  if (!e) return;
  if (e->ctx && e->pkt && avcodec_is_open(e->ctx.get()) && avcodec_send_frame(e->ctx.get(), nullptr) >= 0) {
    for (;;) {
      const int ret = avcodec_receive_packet(e->ctx.get(), e->pkt.get());
      if (ret == AVERROR_EOF || ret == AVERROR(EAGAIN)) break;
      if (ret < 0) {
        try {
          std::fprintf(stderr, "Error during encoding flush: %s\n", avutil::error2string(ret).c_str());
        } catch (...) {
        }
        break;
      }
      av_packet_unref(e->pkt.get());
    }
  }
  e->f.reset();
  if (e->pkt) av_packet_unref(e->pkt.get());
  e->pkt.reset();
  e->ctx.reset();
}

int ffmpeg_dec_new(ffmpeg_decoder* d, const uint8_t* extradata, int size) noexcept {
  if (!d) return AVERROR(EINVAL);
  // A retried open starts from nothing: the failed attempt's objects go first.
  d->ctx.reset();
  d->f.reset();
  d->pkt.reset();
  d->c = avcodec_find_decoder(static_cast<AVCodecID>(d->codec));
  d->ctx.reset(avcodec_alloc_context3(d->c));
  if (!d->ctx) return AVERROR(ENOMEM);
  AVCodecContext* ctx = d->ctx.get();
  ctx->time_base = kTimeBase;
  d->f.reset(av_frame_alloc());
  // The opening size is a hint; a size FFmpeg would refuse is left to the stream.
  if (d->w > 0 && d->h > 0 && av_image_check_size(static_cast<unsigned>(d->w), static_cast<unsigned>(d->h), 0, nullptr) == 0) {
    ctx->width = d->w;
    ctx->height = d->h;
  }
  if (extradata && size > 0 && size <= INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata) return AVERROR(ENOMEM);
    std::memcpy(ctx->extradata, extradata, static_cast<size_t>(size));
    ctx->extradata_size = size;
  }
  d->textureBufferSet = false;
  d->pkt.reset(av_packet_alloc());
  d->buffer.clear();
  d->frameW = d->frameH = 0;
  if (!d->f || !d->pkt) return AVERROR(ENOMEM);
  return avcodec_open2(ctx, d->c, nullptr);
}

void ffmpeg_decode(ffmpeg_decoder* d, const uint8_t* packet, int size) noexcept {
  if (!d) return;
  d->textureWritten = false;
  if (!d->ctx || !d->f || !d->pkt || !packet || size <= 0 || size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
    // An empty packet would put the decoder into draining for good.
    d->send = d->recv = AVERROR(EINVAL);
    return;
  }
  try {
    // libavcodec may read up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end.
    d->packetBuffer.resize(static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE);
  } catch (...) {
    d->send = d->recv = AVERROR(ENOMEM);
    return;
  }
  std::memcpy(d->packetBuffer.data(), packet, static_cast<size_t>(size));
  std::memset(d->packetBuffer.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  AVPacket* pkt = d->pkt.get();
  pkt->data = d->packetBuffer.data();
  pkt->size = size;
  d->send = avcodec_send_packet(d->ctx.get(), pkt);
  d->recv = avcodec_receive_frame(d->ctx.get(), d->f.get());
  av_packet_unref(pkt);
  if (d->send != 0 || d->recv != 0) return;

  const AVFrame* f = d->f.get();
  const int width = f->width, height = f->height;
  if (!IsPlanar420(f->format) || width <= 0 || height <= 0) {
    // Only planar 4:2:0 has the layout that the texture and I420 output use.
    d->recv = AVERROR(ENOSYS);
  } else if (d->textureBufferSet && d->texSize >= int64_t{width} * height * 4) {
    I420Planes planes{f->data[0], f->data[1], f->data[2], f->linesize[0], f->linesize[1]};
    if (f->linesize[1] == f->linesize[2]) {
      I420ToTexture(planes, width, height, d->textureBuffer, d->channelOrder);
      d->textureWritten = true;
    } else {
      d->recv = AVERROR(ENOSYS);
    }
  }
  if (d->recv == 0 && !d->textureWritten) {
    const int bufsize = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1);
    int ret = bufsize;
    if (bufsize >= 0) {
      try {
        // A new frame size reallocates; the same size reuses the buffer.
        d->buffer.resize(static_cast<size_t>(bufsize));
        ret = av_image_copy_to_buffer(d->buffer.data(), bufsize, f->data, f->linesize, AV_PIX_FMT_YUV420P, width,
                                      height, 1);
      } catch (...) {
        ret = AVERROR(ENOMEM);
      }
    }
    if (ret < 0) {
      d->recv = ret;
      d->buffer.clear();
    }
  }
  if (d->recv == 0) {
    d->frameW = width;
    d->frameH = height;
  }
  av_frame_unref(d->f.get());
}

void set_texture_buffer(ffmpeg_decoder* d, uint8_t* block, int64_t size) noexcept {
  if (!d) return;
  d->textureBuffer = block;
  d->texSize = block ? size : 0;
  d->textureBufferSet = true;
  std::fputs("texture buffer assigned in C", stdout);
}

}  // extern "C"

}  // namespace orvane_video
