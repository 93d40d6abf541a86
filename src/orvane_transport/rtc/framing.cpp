#include "orvane_transport/rtc/framing.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "orvane_msgs/message.h"
#include "orvane_perf/log.h"

namespace orvane_transport {
namespace {

using google::protobuf::internal::WireFormatLite;
using orvane_msgs::ActionState;
using orvane_msgs::Message;

// OrvaneMessage.Data: field 7, length-delimited.
constexpr int kDataField = 7;
constexpr uint32_t kDataTag = (kDataField << 3) | WireFormatLite::WIRETYPE_LENGTH_DELIMITED;

// Where the one Data field of a serialized envelope lies, so a part's payload
// can be kept by reference instead of being copied out by the parser.
struct DataField {
  std::size_t fieldBegin = 0;  // first byte of the tag
  std::size_t dataBegin = 0;   // first payload byte
  std::size_t end = 0;         // one past the payload
};

// False when the bytes do not scan cleanly or hold Data more than once; the
// caller then parses the message the ordinary way.
bool FindDataField(std::string_view bytes, DataField& out, bool& present) {
  present = false;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  for (;;) {
    const std::size_t at = static_cast<std::size_t>(in.CurrentPosition());
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return at == bytes.size();
    if (tag == kDataTag) {
      if (present) return false;
      uint32_t length = 0;
      if (!in.ReadVarint32(&length)) return false;
      out.fieldBegin = at;
      out.dataBegin = static_cast<std::size_t>(in.CurrentPosition());
      if (!in.Skip(static_cast<int>(length))) return false;
      out.end = static_cast<std::size_t>(in.CurrentPosition());
      present = true;
      continue;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
}

// The bytes [from, to) of the concatenation of `pieces`, as slices.
std::vector<std::string_view> Slices(const std::vector<std::string_view>& pieces, std::size_t from, std::size_t to) {
  std::vector<std::string_view> out;
  std::size_t offset = 0;
  for (const auto& piece : pieces) {
    const std::size_t begin = std::max(from, offset);
    const std::size_t end = std::min(to, offset + piece.size());
    if (begin < end) out.push_back(piece.substr(begin - offset, end - begin));
    offset += piece.size();
  }
  return out;
}

using google::protobuf::io::ArrayInputStream;
using google::protobuf::io::ZeroCopyInputStream;

// A stream over the concatenation of several byte ranges.
class PiecesStream {
 public:
  explicit PiecesStream(const std::vector<std::string_view>& pieces) {
    for (const auto& piece : pieces) mStreams.emplace_back(piece.data(), static_cast<int>(piece.size()));
    for (auto& stream : mStreams) mInputs.push_back(&stream);
    mInput.emplace(mInputs.data(), static_cast<int>(mInputs.size()));
  }
  ZeroCopyInputStream* get() { return &*mInput; }

 private:
  std::deque<ArrayInputStream> mStreams;  // not movable: a deque keeps them in place
  std::vector<ZeroCopyInputStream*> mInputs;
  std::optional<google::protobuf::io::ConcatenatingInputStream> mInput;
};

// Splits a serialized message spread over `pieces` into its header (every
// field but Data, parsed) and the slices of its Data. False when the bytes do
// not scan cleanly or hold Data more than once.
bool SplitMessage(const std::vector<std::string_view>& pieces, Message& header, std::vector<std::string_view>& data) {
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  PiecesStream stream(pieces);
  google::protobuf::io::CodedInputStream in(stream.get());
  bool present = false;
  DataField field;
  for (;;) {
    const std::size_t at = static_cast<std::size_t>(in.CurrentPosition());
    const uint32_t tag = in.ReadTag();
    if (tag == 0) {
      if (at != total) return false;
      break;
    }
    if (tag == kDataTag) {
      if (present) return false;
      uint32_t length = 0;
      if (!in.ReadVarint32(&length)) return false;
      field.fieldBegin = at;
      field.dataBegin = static_cast<std::size_t>(in.CurrentPosition());
      if (!in.Skip(static_cast<int>(length))) return false;
      field.end = static_cast<std::size_t>(in.CurrentPosition());
      present = true;
      continue;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
  if (!present) field = DataField{total, total, total};
  // The header is a few dozen bytes around the payload: gathered, then parsed.
  std::string rest;
  for (const auto& slice : Slices(pieces, 0, field.fieldBegin)) rest.append(slice);
  for (const auto& slice : Slices(pieces, field.end, total)) rest.append(slice);
  if (!header.ParseFromString(rest)) return false;
  data = Slices(pieces, field.dataBegin, field.end);
  return true;
}

std::string ParseFailure(std::size_t length) {
  return fmt::format("cannot parse {} bytes as qox.message.OrvaneMessage", length);
}

}  // namespace

std::size_t DataView::size() const {
  std::size_t n = 0;
  for (const auto& piece : mPieces) n += piece.size();
  return n;
}

bool DataView::ParseInto(google::protobuf::MessageLite& out) const {
  if (mPieces.empty()) return out.ParseFromArray(nullptr, 0);
  if (mPieces.size() == 1) return out.ParseFromArray(mPieces[0].data(), static_cast<int>(mPieces[0].size()));
  PiecesStream stream(mPieces);
  return out.ParseFromZeroCopyStream(stream.get());
}

std::string DataView::Copy() const {
  std::string out;
  out.reserve(size());
  for (const auto& piece : mPieces) out.append(piece);
  return out;
}

std::size_t PartCount(std::size_t serializedLength) {
  if (serializedLength < kWholeMessageLimit) return 0;
  return (serializedLength + kPartBytes - 1) / kPartBytes;
}

PartWriter::PartWriter(const Message& whole, std::string_view serialized)
    : mSerialized(serialized), mCount(PartCount(serialized.size())) {
  mLead.set_senderid(whole.senderid());
  mLead.set_receiverid(whole.receiverid());
  mLead.set_clienttype(whole.clienttype());
  mLead.set_action(whole.action());
  mLead.set_success(false);
  mTrail.set_timestamp(whole.timestamp());
  mTrail.set_framecount(whole.framecount());
}

std::size_t PartWriter::LargestPart() const {
  // A part's header grows with its index (action states 3 and 4 take the same
  // room): the candidates are the last full part and the last part.
  auto size = [this](std::size_t index) {
    Message lead = mLead;
    lead.set_actionstate(ActionState::Part);
    Message trail = mTrail;
    trail.set_part(static_cast<uint32_t>(index));
    const std::size_t payload = std::min(kPartBytes, mSerialized.size() - index * kPartBytes);
    return lead.ByteSizeLong() + WireFormatLite::TagSize(kDataField, WireFormatLite::TYPE_BYTES) +
           WireFormatLite::LengthDelimitedSize(payload) + trail.ByteSizeLong();
  };
  if (mCount == 0) return 0;
  const std::size_t last = size(mCount - 1);
  return mCount == 1 ? last : std::max(last, size(mCount - 2));
}

bool PartWriter::Build(std::size_t index, std::string& out) const {
  const std::size_t begin = index * kPartBytes;
  const std::size_t length = std::min(kPartBytes, mSerialized.size() - begin);
  const bool last = index + 1 == mCount;

  // Fields are written in number order (1-6, Data, 8-10), the layout the
  // library's own serializer gives, so any peer's parser reads it.
  Message lead = mLead;
  lead.set_actionstate(last ? ActionState::LastPart : ActionState::Part);
  Message trail = mTrail;
  trail.set_part(static_cast<uint32_t>(index));

  std::string head;
  std::string tail;
  if (!lead.SerializeToString(&head) || !trail.SerializeToString(&tail)) return false;

  uint8_t field[16];
  uint8_t* p = WireFormatLite::WriteTagToArray(kDataField, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, field);
  p = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(length), p);

  out.clear();
  out.reserve(head.size() + static_cast<std::size_t>(p - field) + length + tail.size());
  out.append(head);
  out.append(reinterpret_cast<const char*>(field), static_cast<std::size_t>(p - field));
  out.append(mSerialized.substr(begin, length));
  out.append(tail);
  return true;
}

FrameReceiver::FrameReceiver(std::string label, std::shared_ptr<orvane_perf::NTP> ntp, Deliver deliver, Reply reply)
    : mLabel(std::move(label)),
      mNtp(std::move(ntp)),
      mDeliver(std::move(deliver)),
      mReply(std::move(reply)),
      mSlots(static_cast<std::size_t>(kMaxFrames) * kMaxParts) {}

FrameReceiver::FrameReceiver(std::string label, std::shared_ptr<orvane_perf::NTP> ntp, DeliverView deliver, Reply reply)
    : mLabel(std::move(label)),
      mNtp(std::move(ntp)),
      mDeliverView(std::move(deliver)),
      mReply(std::move(reply)),
      mSlots(static_cast<std::size_t>(kMaxFrames) * kMaxParts) {}

void FrameReceiver::Emit(Message&& header, const DataView& data, int64_t arrival) {
  if (mDeliverView) {
    // A header parsed the ordinary way (Data repeated) holds its payload.
    if (data.empty() && !header.data().empty()) {
      const std::string payload = std::move(*header.mutable_data());
      header.clear_data();
      mDeliverView(std::move(header), DataView({payload}), arrival);
      return;
    }
    mDeliverView(std::move(header), data, arrival);
  } else if (mDeliver) {
    if (!data.empty()) header.set_data(data.Copy());
    mDeliver(std::move(header), arrival);
  }
}

void FrameReceiver::OnMessage(const Payload& payload, int64_t arrival) {
  if (mStopped.load()) return;
  const std::string_view bytes = payload.bytes;

  // Parse everything but the payload: for a part that is a few dozen bytes,
  // and its 65000 payload bytes stay where they arrived until the frame joins.
  DataField data;
  bool hasData = false;
  Message header;
  bool parsed = false;
  if (FindDataField(bytes, data, hasData) && hasData) {
    std::string rest;
    rest.reserve(bytes.size() - (data.end - data.fieldBegin));
    rest.append(bytes.substr(0, data.fieldBegin));
    rest.append(bytes.substr(data.end));
    parsed = header.ParseFromString(rest);
  } else {
    hasData = false;
    parsed = header.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  }
  if (!parsed) {
    orvane_perf::Log("Error deserialising webrtc message - {}", ParseFailure(bytes.size()));
    return;
  }

  if (header.action() == orvane_perf::kTimeSyncAction) {
    if (hasData) header.set_data(std::string(bytes.substr(data.dataBegin, data.end - data.dataBegin)));
    if (!mNtp) return;
    if (auto answer = mNtp->Receiver(header)) {
      if (mReply) mReply(std::move(*answer));
    }
    return;
  }

  const bool numbered = header.actionstate() == ActionState::Part || header.actionstate() == ActionState::LastPart ||
                        header.actionstate() == ActionState::Request;
  if (numbered && header.framecount() > kMaxFramecount) {
    orvane_perf::Log("Dropping frame {} on {}: frame numbers end at {}", header.framecount(), mLabel, kMaxFramecount);
    return;
  }

  switch (header.actionstate()) {
    case ActionState::Part:
    case ActionState::LastPart: {
      const bool last = header.actionstate() == ActionState::LastPart;
      Payload slice{payload.owner, hasData ? bytes.substr(data.dataBegin, data.end - data.dataBegin)
                                           : std::string_view()};
      AddData(header.framecount(), header.part(), last, std::move(slice));
      if (last) DeliveryStep(arrival);
      return;
    }
    case ActionState::Request: {
      // mFramecount <= kMaxFramecount: the sum cannot overflow.
      if (header.framecount() == mFramecount + 1) {
        // The frame the window waits for: deliver at once, then move the
        // window with it so frames stored behind it follow in order.
        // The payload stays where it arrived.
        DataView view;
        if (hasData) view = DataView({bytes.substr(data.dataBegin, data.end - data.dataBegin)});
        mFramecount = header.framecount();
        ShiftWindow(1);
        Emit(std::move(header), view, arrival);
        DeliveryStep(arrival);
        return;
      }
      AddData(header.framecount(), 0, true, payload);
      DeliveryStep(arrival);
      return;
    }
    default:
      DeliveryStep(arrival);
      return;
  }
}

void FrameReceiver::ClearPosition(int position) {
  const int phys = Physical(position);
  for (int i = 0; i < kMaxParts; ++i) {
    PartSlot& s = mSlots[static_cast<std::size_t>(phys) * kMaxParts + i];
    if (s.filled) s = PartSlot{};
  }
  mAssembled[phys].clear();
  mReady[phys] = false;
  mBroken[phys] = false;
}

void FrameReceiver::ShiftWindow(int64_t k) {
  if (k <= 0) return;
  if (k >= kMaxFrames) {
    for (int f = 0; f < kMaxFrames; ++f) ClearPosition(f);
    mBase = 0;
    return;
  }
  for (int f = 0; f < k; ++f) ClearPosition(f);
  mBase = (mBase + static_cast<int>(k)) % kMaxFrames;
}

void FrameReceiver::AddData(int64_t framecount, uint32_t part, bool ready, Payload data) {
  // Frame numbers come from the peer: keep the arithmetic clear of overflow.
  if (framecount <= mFramecount) return;
  const uint64_t distance = static_cast<uint64_t>(framecount) - static_cast<uint64_t>(mFramecount);
  if (part >= static_cast<uint32_t>(kMaxParts)) {
    orvane_perf::Log("Dropping part {} of frame {} on {}: beyond the {}-part window", part, framecount, mLabel,
                     kMaxParts);
    return;
  }
  int64_t c = distance > static_cast<uint64_t>(kMaxFrames) ? kMaxFrames + 1 : static_cast<int64_t>(distance);
  if (c > kMaxFrames) {
    const uint64_t k = distance - kMaxFrames;
    ShiftWindow(k >= static_cast<uint64_t>(kMaxFrames) ? kMaxFrames : static_cast<int64_t>(k));
    mFramecount = framecount - kMaxFrames;
    c = kMaxFrames;
  }
  const int position = static_cast<int>(c - 1);
  Slot(position, static_cast<int>(part)) = PartSlot{std::move(data.owner), data.bytes, true};
  // Every stored message sets the flag anew, as the peer's last word on the frame.
  mReady[Physical(position)] = ready;
  mBroken[Physical(position)] = false;
  if (ready && part != 0) AssembleFrame(position, part, framecount);
}

void FrameReceiver::AssembleFrame(int position, uint32_t lastPart, int64_t framecount) {
  const int phys = Physical(position);
  auto clearSlots = [&] {
    for (int p = 0; p < kMaxParts; ++p) mSlots[static_cast<std::size_t>(phys) * kMaxParts + p] = PartSlot{};
  };
  for (uint32_t i = 0; i <= lastPart; ++i) {
    if (!Slot(position, static_cast<int>(i)).filled) {
      // A part the sender failed to send never comes on an ordered channel:
      // give the frame up rather than deliver it with a hole.
      orvane_perf::Log("Dropping frame {} on {}: part {} of {} missing", framecount, mLabel, i, lastPart + 1);
      clearSlots();
      mAssembled[phys].clear();
      mBroken[phys] = true;
      return;
    }
  }
  // The parts stay where they arrived; delivery reads them in order.
  auto& pieces = mAssembled[phys];
  pieces.clear();
  pieces.reserve(lastPart + 1);
  for (uint32_t i = 0; i <= lastPart; ++i) pieces.push_back(std::move(Slot(position, static_cast<int>(i))));
  clearSlots();
}

void FrameReceiver::DeliveryStep(int64_t arrival) {
  int consumed = 0;
  while (consumed < kMaxFrames && mReady[Physical(consumed)]) {
    const int phys = Physical(consumed);
    // A delivery may have stopped the receiver: nothing more goes out.
    if (mStopped.load()) return;
    if (!mBroken[phys]) {
      // Taken out of the window first: delivery runs the caller's code.
      std::vector<PartSlot> pieces = std::move(mAssembled[phys]);
      mAssembled[phys].clear();
      if (pieces.empty()) {
        PartSlot whole = std::exchange(mSlots[static_cast<std::size_t>(phys) * kMaxParts], PartSlot{});
        if (whole.filled) pieces.push_back(std::move(whole));
      }
      DeliverPieces(pieces, arrival);
    }
    ++consumed;
  }
  // Stored frames lie at most kMaxFrames beyond mFramecount, and no stored
  // frame is numbered above kMaxFramecount.
  mFramecount += consumed;
  ShiftWindow(consumed);
}

void FrameReceiver::DeliverPieces(const std::vector<PartSlot>& pieces, int64_t arrival) {
  std::vector<std::string_view> views;
  std::size_t total = 0;
  views.reserve(pieces.size());
  for (const auto& piece : pieces) {
    views.push_back(piece.bytes);
    total += piece.bytes.size();
  }
  Message header;
  std::vector<std::string_view> data;
  if (SplitMessage(views, header, data)) {
    Emit(std::move(header), DataView(std::move(data)), arrival);
    return;
  }
  // Not a clean single-Data message: the ordinary parse decides.
  Message message;
  PiecesStream stream(views);
  if (!message.ParseFromZeroCopyStream(stream.get())) {
    orvane_perf::Log("Error deserialising webrtc message - {}", ParseFailure(total));
    return;
  }
  std::string payload = std::move(*message.mutable_data());
  message.clear_data();
  Emit(std::move(message), DataView({payload}), arrival);
}

}  // namespace orvane_transport
