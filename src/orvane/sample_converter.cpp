/*
 * Rewrites a sample's payload in place: the bytes are parsed as the type the sample states,
 * changed and serialised back, while types without a case pass untouched. DataEncoder fills
 * transforms from an attached model and turns raw images into video; DataDecoder turns video back
 * into images and joins workspaces to proprioception. Both keep codec state per modality and image
 * position, so the images of a stream must arrive in order. Given the same ReceivedWorkspaces, the
 * decoder sets it once and the encoder reads it to mark motor samples. A null Error means success.
 */
#include "orvane/sample_converter.h"

#include <zlib.h>

#include <climits>
#include <map>

#include <fmt/format.h>

#include "kinematics/plugins/kinematics_plugin.h"
#include "orvane_msgs/sample_message.h"
#include "orvane_perf/log.h"
#include "orvane_video/decoder.h"
#include "orvane_video/depth.h"
#include "orvane_video/encoder.h"
#include "qox_data_audio.pb.h"
#include "qox_data_exteroception.pb.h"
#include "qox_data_tactile.pb.h"

using orvane_error::Code;

namespace orvane {
namespace {

// Prefix of the sample parser's texts; the receiving side reports the bare text.
constexpr std::string_view kDecodeDataPrefix = "DecodeDataError: ";
// Inflate output is produced in steps of this size.
constexpr size_t kInflateChunk = 256 * 1024;

using qox::data::ImageSample;

// Parses the sample's payload as T (its stated data type).
template <typename T>
std::pair<std::unique_ptr<T>, Error> Parse(const DataMessage& sample) {
  auto [decoded, err] = orvane_msgs::DecodeData(sample.data_type(), sample.data());
  if (orvane_error::IsFailure(err)) return {nullptr, err};
  auto* typed = dynamic_cast<T*>(decoded.get());
  if (!typed) return {nullptr, orvane_error::WrapCustom(Code::ParseFailed, "DecodeDataError: unexpected payload type")};
  // Released only after the cast succeeded, so on a mismatch decoded still owns and frees the
  // object.
  decoded.release();
  return {std::unique_ptr<T>(typed), nullptr};
}

// The same failure with the parser's own text, for received samples.
Error ReceivedParseFailure(const Error& err) {
  std::string text = err->description();
  // Only a prefix at position 0 is cut: "DecodeDataError: unexpected payload type" becomes
  // "unexpected payload type", while other texts stay whole.
  if (text.rfind(kDecodeDataPrefix, 0) == 0) text.erase(0, kDecodeDataPrefix.size());
  return orvane_error::WrapCustom(Code::ParseFailed, text);
}

Error Reserialize(const google::protobuf::Message& m, DataMessage& sample) {
  std::string out;
  // Protobuf sizes are ints, so a message over INT_MAX bytes is refused before it is serialised.
  // On failure the sample keeps its old bytes.
  if (m.ByteSizeLong() > static_cast<size_t>(INT_MAX) || !m.SerializeToString(&out))
    return orvane_error::WrapCustom(Code::SerializeFailed, fmt::format("cannot serialize {}", m.GetTypeName()));
  sample.set_data(std::move(out));
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// ReceivedWorkspaces

bool ReceivedWorkspaces::IsSet() const {
  std::lock_guard lock(mMutex);
  return mWorkspaces != nullptr;
}

std::shared_ptr<const qox::data::Workspaces> ReceivedWorkspaces::Get() const {
  std::lock_guard lock(mMutex);
  return mWorkspaces;
}

bool ReceivedWorkspaces::SetOnce(qox::data::Workspaces workspaces) {
  // Built before the lock so that moving a large record holds nobody up. Test and store share one
  // lock, so of two racing callers one gets true and the other's record is discarded.
  auto record = std::make_shared<const qox::data::Workspaces>(std::move(workspaces));
  std::lock_guard lock(mMutex);
  if (mWorkspaces) return false;
  mWorkspaces = std::move(record);
  return true;
}

// ---------------------------------------------------------------------------
// DataEncoder

struct DataEncoder::Impl {
  std::shared_ptr<ReceivedWorkspaces> mWorkspaces;
  BitrateControl mBitrateControl;

  // Guards the stream slots and their coders (host threads may send images
  // concurrently). The bitrate controller runs under it and takes only its own
  // lock, which is never held while calling back here.
  std::mutex mImagesMutex;
  // Per image modality: two modalities of one robot are two sets of streams,
  // each with its own codec state.
  struct Streams {
    std::array<std::unique_ptr<orvane_video::VideoEncoder>, kImageStreams> videoEncoder;
    std::array<std::unique_ptr<orvane_video::DepthToColour>, kImageStreams> depthColorisers;
    std::array<bool, kImageStreams> videoEncoderInit{};
  };
  // std::less<> lets find take a string_view without building a string. Entries are never removed,
  // so a modality's codec state lasts as long as the encoder.
  std::map<std::string, Streams, std::less<>> mStreams;

  // Guards the model, which answers and changes its own state. Taken alone.
  std::mutex mModelMutex;
  std::shared_ptr<kinematics::plugins::KinematicsPlugin> mKinematics;

  // Replaces a present transform's pose by the model's; without a model,
  // nothing. Caller holds mModelMutex.
  void ModelTransform(qox::data::Transform* t) {
    if (!mKinematics || !t) return;
    auto [pose, err] = mKinematics->mRobot.GetTransform(t->linkname());
    // A link the model cannot place loses its pose and part but keeps its link name, so the
    // caller's old values are not sent as the model's.
    if (!pose) {
      orvane_perf::Log("{}", err ? err->description() : std::string("no pose"));
      t->clear_position();
      t->clear_eulerangles();
      t->clear_part();
      return;
    }
    *t->mutable_position() = pose->Position;
    *t->mutable_eulerangles() = pose->EulerAngles;
    t->set_part(pose->Reference);
  }

  // Locks once for the whole list; mModelMutex is not recursive, so the caller must not hold it.
  // The has_transform test matters because mutable_transform would add an empty transform to an
  // item without one.
  template <typename Repeated>
  void ModelTransforms(Repeated& items) {
    std::lock_guard lock(mModelMutex);
    if (!mKinematics) return;
    for (auto& item : items)
      if (item.has_transform()) ModelTransform(item.mutable_transform());
  }
};

DataEncoder::DataEncoder(std::shared_ptr<ReceivedWorkspaces> workspaces, BitrateControl bitrate)
    : mImpl(std::make_unique<Impl>()) {
  // A null argument gets a private record, so mWorkspaces is never null. Nothing sets that record,
  // and motor samples then carry false.
  mImpl->mWorkspaces = workspaces ? std::move(workspaces) : std::make_shared<ReceivedWorkspaces>();
  mImpl->mBitrateControl = std::move(bitrate);
}

DataEncoder::~DataEncoder() = default;

void DataEncoder::AttachKinematics(std::shared_ptr<kinematics::plugins::KinematicsPlugin> model) {
  std::lock_guard lock(mImpl->mModelMutex);
  mImpl->mKinematics = std::move(model);
}

// Each case works on a parsed copy and writes it back last, so an error return leaves the payload
// bytes as they came, though a video encoder may already have advanced.
Error DataEncoder::Encode(DataMessage& sample, std::string_view modality) {
  try {
    switch (sample.data_type()) {
      case DataMessage::IMAGE: {
        auto [images, err] = Parse<qox::data::ImageSamples>(sample);
        if (err) return err;
        if (images->samples_size() == 0) return orvane_error::WrapCustom(Code::NoData, "No image samples available");
        mImpl->ModelTransforms(*images->mutable_samples());
        if (Error e = CompressImages(*images, modality)) return e;
        return Reserialize(*images, sample);
      }
      case DataMessage::AUDIO: {
        auto [audio, err] = Parse<qox::data::AudioSamples>(sample);
        if (err) return err;
        if (audio->samples_size() == 0) return orvane_error::WrapCustom(Code::NoData, "No audio samples available");
        mImpl->ModelTransforms(*audio->mutable_samples());
        return Reserialize(*audio, sample);
      }
      case DataMessage::MOTOR: {
        auto [motor, err] = Parse<qox::data::MotorSample>(sample);
        if (err) return err;
        // Overwrites whatever the caller put there, including the value set by
        // acknowledgeWorkspace, so the field follows the workspace record.
        motor->set_workspacereceived(mImpl->mWorkspaces->IsSet());
        return Reserialize(*motor, sample);
      }
      case DataMessage::PROPRIOCEPTION: {
        auto [prop, err] = Parse<qox::data::ProprioceptionSample>(sample);
        if (err) return err;
        // PropReply returns a pointer, not a copy, so the lock stays held until Reserialize has
        // read it.
        std::lock_guard lock(mImpl->mModelMutex);
        if (!mImpl->mKinematics) return Reserialize(*prop, sample);
        // A trapped fault of the model sends an empty sample.
        const qox::data::ProprioceptionSample* reply = mImpl->mKinematics->PropReply(*prop);
        return Reserialize(reply ? *reply : qox::data::ProprioceptionSample(), sample);
      }
      case DataMessage::TACTILE: {
        auto [tactile, err] = Parse<qox::data::TactileSamples>(sample);
        if (err) return err;
        if (tactile->samples_size() == 0) return orvane_error::WrapCustom(Code::NoData, "No tactile samples available");
        mImpl->ModelTransforms(*tactile->mutable_samples());
        return Reserialize(*tactile, sample);
      }
      case DataMessage::EXTEROCEPTION: {
        auto [extero, err] = Parse<qox::data::ExteroceptionSample>(sample);
        if (err) return err;
        mImpl->ModelTransforms(*extero->mutable_imu());
        mImpl->ModelTransforms(*extero->mutable_lidar());
        mImpl->ModelTransforms(*extero->mutable_light());
        mImpl->ModelTransforms(*extero->mutable_range());
        mImpl->ModelTransforms(*extero->mutable_env());
        {
          // Compass and GPS are single fields, so the lock is taken here directly. It must not
          // span the list calls above, which take it themselves and would deadlock.
          std::lock_guard lock(mImpl->mModelMutex);
          if (extero->has_compass() && extero->compass().has_transform())
            mImpl->ModelTransform(extero->mutable_compass()->mutable_transform());
          if (extero->has_gps() && extero->gps().has_transform())
            mImpl->ModelTransform(extero->mutable_gps()->mutable_transform());
        }
        return Reserialize(*extero, sample);
      }
      default:
        return nullptr;
    }
  } catch (const std::exception& e) {
    return orvane_error::WrapCustom(Code::SerializeFailed, e.what());
  }
}

Error DataEncoder::CompressImages(qox::data::ImageSamples& images, std::string_view modality) {
  // Held for the whole list, so images of two samples cannot interleave in one encoder. Sends of
  // different image modalities wait for each other too.
  std::lock_guard lock(mImpl->mImagesMutex);
  auto found = mImpl->mStreams.find(modality);
  if (found == mImpl->mStreams.end()) found = mImpl->mStreams.emplace(std::string(modality), Impl::Streams{}).first;
  Impl::Streams& streams = found->second;
  const int count = std::min(images.samples_size(), static_cast<int>(kImageStreams));
  for (int i = 0; i < count; ++i) {
    ImageSample& image = *images.mutable_samples(i);
    if (image.datashape_size() < 2 || image.compression() != ImageSample::RAW) continue;
    const uint32_t width = image.datashape(0), height = image.datashape(1);
    const bool depth = image.imagetype() == ImageSample::DEPTH;
    auto& encoder = streams.videoEncoder[static_cast<size_t>(i)];
    auto& colouriser = streams.depthColorisers[static_cast<size_t>(i)];
    // The stream's first usable image gives the encoder its size. The flag is set only after the
    // encoder opened, so a failed open is tried again with the next image.
    if (!streams.videoEncoderInit[static_cast<size_t>(i)]) {
      auto [made, err] = orvane_video::NewVideoEncoder(width, height, true, kInitialVideoBitrate);
      if (err) return err;
      encoder = std::move(made);
      if (depth) colouriser = orvane_video::NewDepthToColour(static_cast<int>(width), static_cast<int>(height), false);
      streams.videoEncoderInit[static_cast<size_t>(i)] = true;
      continue;  // the stream's first image travels raw
    }
    if (image.data().empty()) continue;
    if (depth) {
      // Reached when a stream that began with another image type later carries depth.
      if (!colouriser)
        colouriser = orvane_video::NewDepthToColour(static_cast<int>(width), static_cast<int>(height), false);
      // A frame the converter cannot take (another size, short data) would
      // otherwise go to the encoder as 16-bit values read as I420.
      if (Error err = colouriser->ToColour(&image))
        return orvane_error::WrapCustom(Code::EncodeFault, "panic occurred: " + err->description());
    }
    // Example: with mBitrate at 500000, an answer of 400000 opens an encoder for 400000 that takes
    // over, while an answer of 500000 keeps the current encoder and its codec state.
    const int current = encoder->mBitrate;
    const int next = mImpl->mBitrateControl ? mImpl->mBitrateControl(current) : current;
    if (next != current) {
      auto [replacement, err] = orvane_video::NewVideoEncoder(width, height, true, next);
      // The old encoder is closed only once the new one has opened.
      if (!err) encoder = std::move(replacement);
    }
    if (Error err = encoder->Encode(&image, next)) return err;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// DataDecoder

struct DataDecoder::Impl {
  std::shared_ptr<ReceivedWorkspaces> mWorkspaces;

  // Guards the stream slots and their coders (several data channels may
  // deliver images). Taken alone.
  std::mutex mImagesMutex;
  // Per image modality, as in the encoder.
  struct Streams {
    std::array<std::unique_ptr<orvane_video::VideoDecoder>, kImageStreams> videoDecoder;
    std::array<std::unique_ptr<orvane_video::ColourToDepth>, kImageStreams> decolorisers;
    std::array<bool, kImageStreams> videoDecoderInit{};
  };
  std::map<std::string, Streams, std::less<>> mStreams;

  Error DecodeProprioception(DataMessage& sample);
};

DataDecoder::DataDecoder(std::shared_ptr<ReceivedWorkspaces> workspaces) : mImpl(std::make_unique<Impl>()) {
  mImpl->mWorkspaces = workspaces ? std::move(workspaces) : std::make_shared<ReceivedWorkspaces>();
}

DataDecoder::~DataDecoder() = default;

Error DataDecoder::Decode(DataMessage& sample, const TextureSlots& textures, std::string_view modality) {
  try {
    switch (sample.data_type()) {
      case DataMessage::IMAGE: {
        auto [images, err] = Parse<qox::data::ImageSamples>(sample);
        if (err) return ReceivedParseFailure(err);
        if (Error e = DecompressImages(*images, textures, modality)) return e;
        return Reserialize(*images, sample);
      }
      case DataMessage::AUDIO: {
        auto [audio, err] = Parse<qox::data::AudioSamples>(sample);
        if (err) return ReceivedParseFailure(err);
        return Reserialize(*audio, sample);
      }
      case DataMessage::PROPRIOCEPTION:
        return mImpl->DecodeProprioception(sample);
      default:
        return nullptr;
    }
  } catch (const std::exception& e) {
    return orvane_error::WrapCustom(Code::SerializeFailed, e.what());
  }
}

Error DataDecoder::DecompressImages(qox::data::ImageSamples& images, const TextureSlots& textures,
                                    std::string_view modality) {
  // Held while the whole list is decoded. Since stream i of every modality writes texture slot i,
  // the single lock also keeps two modalities from writing one slot at once through this decoder.
  std::lock_guard lock(mImpl->mImagesMutex);
  auto found = mImpl->mStreams.find(modality);
  if (found == mImpl->mStreams.end()) found = mImpl->mStreams.emplace(std::string(modality), Impl::Streams{}).first;
  Impl::Streams& streams = found->second;
  const int count = std::min(images.samples_size(), static_cast<int>(kImageStreams));
  for (int i = 0; i < count; ++i) {
    ImageSample& image = *images.mutable_samples(i);
    if (image.data().empty() || image.compression() == ImageSample::RAW) continue;
    const bool depth = image.imagetype() == ImageSample::DEPTH;
    auto& decoder = streams.videoDecoder[static_cast<size_t>(i)];
    auto& decoloriser = streams.decolorisers[static_cast<size_t>(i)];
    // The depth converter takes the stream's size from its DataShape.
    auto makeDecoloriser = [&] {
      if (!decoloriser && image.datashape_size() >= 2)
        decoloriser = orvane_video::NewColourToDepth(static_cast<int>(image.datashape(0)),
                                                     static_cast<int>(image.datashape(1)), false);
    };
    // Trace of a new stream as CompressImages sends it: image 1 comes raw and is skipped above,
    // image 2 creates the decoder and loses its data, image 3 is the first one decoded.
    if (!streams.videoDecoderInit[static_cast<size_t>(i)]) {
      decoder = orvane_video::NewVideoDecoder();
      if (depth) makeDecoloriser();
      // The stream's first coded image is delivered without image data.
      image.clear_data();
      image.set_newdataflag(false);
      streams.videoDecoderInit[static_cast<size_t>(i)] = true;
      continue;
    }
    // i stays below 10 and the table has 20 slots, so the index is in range. An empty slot gives
    // the decoder a null texture.
    const auto& slot = textures[static_cast<size_t>(i)];
    if (Error err = decoder->Decode(&image, slot ? &*slot : nullptr)) return err;
    if (!depth) continue;
    makeDecoloriser();
    // A decoder error ends the call, but a failed depth conversion is only logged and the loop
    // goes on to the next image.
    const Error err = decoloriser
                          ? decoloriser->ToDepth(&image)
                          : orvane_error::WrapCustom(Code::Uncoded, "error creating Mat from bytes: no DataShape");
    // The image is then delivered as the decoded colour frame.
    if (err) orvane_perf::Log("{}", orvane_error::ToString(orvane_error::WrapError(Code::DepthDecodeFailed, err)));
  }
  return nullptr;
}

// Until a workspace record is kept, each sample is tried as its source. A missing, broken or
// oversized array returns null with the sample unchanged, so the sample is still delivered and a
// later one can bring the record. After that, arrays are stripped unread and the kept record is
// used.
Error DataDecoder::Impl::DecodeProprioception(DataMessage& sample) {
  auto [prop, err] = Parse<qox::data::ProprioceptionSample>(sample);
  if (err) return ReceivedParseFailure(err);
  if (!mWorkspaces->IsSet()) {
    if (prop->workspacebytearray().empty()) return nullptr;
    auto [inflated, zipErr] = DecompressBytes(prop->workspacebytearray());
    if (zipErr) return nullptr;
    // Parsed completely before anything is kept: a broken array changes nothing.
    qox::data::Workspaces parsed;
    if (inflated.size() > static_cast<size_t>(INT_MAX) || !parsed.ParseFromString(inflated)) return nullptr;
    // The result is not needed: if another thread stored its record first, Get below returns that
    // one.
    mWorkspaces->SetOnce(std::move(parsed));
  }
  // This shared_ptr keeps alive the nodes that byLink points into.
  const std::shared_ptr<const qox::data::Workspaces> ws = mWorkspaces->Get();
  prop->clear_workspacebytearray();
  std::map<std::string, const qox::data::OctreeNode*> byLink;
  for (const auto& node : ws->workspaces()) byLink[node.effectorlink()] = &node;  // later wins
  // The top-level list is rebuilt from the parts: two parts with two and one effectors give three
  // entries in part order, each a copy with its workspace attached. An effector whose link has no
  // node loses any workspace it carried.
  prop->clear_effectors();
  for (auto& part : *prop->mutable_parts())
    for (auto& effector : *part.mutable_effectors()) {
      const auto it = byLink.find(effector.effectorlinkname());
      if (it != byLink.end())
        *effector.mutable_workspace() = *it->second;
      else
        effector.clear_workspace();
      *prop->add_effectors() = effector;
    }
  return Reserialize(*prop, sample);
}

// ---------------------------------------------------------------------------

std::pair<std::string, Error> DecompressBytes(std::string_view gzip, size_t limit) {
  // Failures return an empty string, so output inflated before the error never reaches the caller.
  auto fail = [](std::string text) { return std::pair{std::string(), orvane_error::WrapCustom(Code::Uncoded, text)}; };
  if (gzip.empty()) return fail("gzip: unexpected EOF");
  // avail_in is a uInt, so the cast below would cut a longer input.
  if (gzip.size() > UINT_MAX) return fail("gzip: input too large");
  z_stream zs{};
  // 16 + MAX_WBITS: gzip framing only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("gzip: cannot start inflating");
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&zs, [](z_stream* s) { inflateEnd(s); });
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  zs.avail_in = static_cast<uInt>(gzip.size());
  std::string out;
  for (;;) {
    // Grows the output by one step, then trims it to what inflate wrote: with 262144 bytes offered
    // and 62144 left over, 200000 stay and the next pass continues there.
    const size_t before = out.size();
    out.resize(before + kInflateChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(kInflateChunk);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    out.resize(before + (kInflateChunk - zs.avail_out));
    // Checked after every step, so the string exceeds the limit by at most one chunk: 64 MiB plus
    // 256 KiB with the default limit.
    if (out.size() > limit) return fail(fmt::format("gzip: more than {} bytes inflated", limit));
    if (ret == Z_STREAM_END) {
      if (zs.avail_in == 0) return {std::move(out), nullptr};
      // Another gzip member follows.
      if (inflateReset(&zs) != Z_OK) return fail("gzip: invalid header");
      // inflateReset keeps the gzip setting and the unread input, so trailing bytes without a gzip
      // header fail on the next pass. The output keeps growing in the same string, so the limit
      // covers all members together.
      continue;
    }
    // Output space is always given, so a buffer error means the input ended
    // inside the stream.
    if (ret == Z_BUF_ERROR) return fail("gzip: unexpected EOF");
    if (ret != Z_OK) return fail(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid stream"));
  }
}

}  // namespace orvane
