#include "orvane_transport/local/object_stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace orvane_transport {

namespace {

using orvane_error::Code;
using orvane_error::Error;
using orvane_error::Failed;
using orvane_error::Failure;
using orvane_error::WrapCustom;
using orvane_msgs::Message;

// An unsigned integer takes at most a count byte and eight value bytes.
constexpr size_t kMaxUnsignedBytes = 9;
// Bodies are taken in from the connection in pieces of this size, so a peer's
// count alone never makes us allocate more than it has sent.
constexpr size_t kBodyChunk = size_t{1} << 20;
// A body buffer above this size is released after use rather than kept for the
// next message.
constexpr size_t kKeptBodyCapacity = size_t{4} << 20;

// Field numbers of the type-definition record. Both sides know this layout.
enum DefinitionKind : int {
  kDefArray = 0,
  kDefList = 1,
  kDefRecord = 2,
  kDefMap = 3,
  kDefOpaque = 4,      // 4, 5 and 6: values the peer's own code encodes as bytes
  kDefOpaqueLast = 6,
};

// A failure while taking a body apart. Never leaves this file: Read turns it
// into an Error.
struct StreamFault {
  std::string text;
};

[[noreturn]] void Fail(std::string text) { throw StreamFault{"object stream: " + std::move(text)}; }

// Reads the basic encodings from one body; never past its end.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : mData(data) {}

  size_t Remaining() const { return mData.size() - mPos; }
  bool AtEnd() const { return mPos == mData.size(); }

  uint8_t Byte() {
    if (mPos >= mData.size()) Fail("value runs past the end of its message");
    return static_cast<uint8_t>(mData[mPos++]);
  }

  uint64_t Unsigned() {
    const uint8_t first = Byte();
    if (first < 0x80) return first;
    const unsigned n = 256u - first;  // FF: one byte follows, F8: eight
    if (n > 8) Fail(fmt::format("invalid integer length byte {:#04x}", first));
    if (Remaining() < n) Fail("value runs past the end of its message");
    uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) value = (value << 8) | static_cast<uint8_t>(mData[mPos++]);
    return value;
  }

  int64_t Signed() {
    const uint64_t u = Unsigned();
    const auto half = static_cast<int64_t>(u >> 1);
    return (u & 1) ? ~half : half;
  }

  bool Bool() { return Unsigned() != 0; }

  std::string_view Bytes() {
    const uint64_t n = Unsigned();
    if (n > Remaining()) Fail(fmt::format("byte count {} runs past the end of its message", n));
    std::string_view out = mData.substr(mPos, n);
    mPos += n;
    return out;
  }

  void Skip(uint64_t n) {
    if (n > Remaining()) Fail(fmt::format("byte count {} runs past the end of its message", n));
    mPos += n;
  }

  // Elements of a list take at least one byte each, so a count above the
  // bytes left cannot be honest.
  uint64_t Count(uint64_t bytesPerElement = 1) {
    const uint64_t n = Unsigned();
    if (n > Remaining() / bytesPerElement) Fail(fmt::format("element count {} exceeds its message", n));
    return n;
  }

 private:
  std::string_view mData;
  size_t mPos = 0;
};

// Walks the fields of a record value: calls visit(fieldNumber) for each field
// present until the end byte. fieldCount bounds the numbers.
template <typename Visit>
void ForEachField(Cursor& c, size_t fieldCount, Visit&& visit) {
  int64_t previous = -1;
  for (;;) {
    const uint64_t delta = c.Unsigned();
    if (delta == 0) return;
    const auto room = static_cast<uint64_t>(static_cast<int64_t>(fieldCount) - 1 - previous);
    if (delta > room) Fail(fmt::format("field difference {} after field {} passes the last field", delta, previous));
    previous += static_cast<int64_t>(delta);
    visit(static_cast<size_t>(previous));
  }
}

bool IsBasicType(int64_t id) { return id >= kTypeBool && id <= kTypeInterface; }

void CheckTypeReference(int64_t id) {
  if (IsBasicType(id) || id >= kFirstRecordTypeId) return;
  Fail(fmt::format("invalid type id {}", id));
}

// ---- what the reader fills ----

enum class TargetKind { kText, kBytes, kBool, kSigned64, kSigned32, kUnsigned32, kErrorRecord };

struct TargetField {
  std::string_view name;
  TargetKind kind;
};

// Our Message as the stream sees it, in field order.
enum MessageField : int {
  kSenderID,
  kReceiverID,
  kClientType,
  kAction,
  kActionState,
  kSuccess,
  kData,
  kTimestamp,
  kFramecount,
  kPart,
  kError,
  kToken,
  kConnectionID,
  kCoreVersion,
  kClientVersion,
  kSDKVersion,
  kSDKLanguage,
};
constexpr std::array<TargetField, 17> kMessageFields = {{
    {"SenderID", TargetKind::kText},
    {"ReceiverID", TargetKind::kText},
    {"ClientType", TargetKind::kUnsigned32},
    {"Action", TargetKind::kUnsigned32},
    {"ActionState", TargetKind::kUnsigned32},
    {"Success", TargetKind::kBool},
    {"Data", TargetKind::kBytes},
    {"Timestamp", TargetKind::kSigned64},
    {"Framecount", TargetKind::kSigned64},
    {"Part", TargetKind::kUnsigned32},
    {"Error", TargetKind::kErrorRecord},
    {"Token", TargetKind::kText},
    {"ConnectionID", TargetKind::kText},
    {"CoreVersion", TargetKind::kText},
    {"ClientVersion", TargetKind::kText},
    {"SDKVersion", TargetKind::kText},
    {"SDKLanguage", TargetKind::kText},
}};

enum ErrorField : int { kErrSuccess, kErrCode, kErrDescription };
constexpr std::array<TargetField, 3> kErrorFields = {{
    {"Success", TargetKind::kBool},
    {"Code", TargetKind::kSigned32},
    {"Description", TargetKind::kText},
}};

int64_t WireTypeOf(TargetKind kind) {
  switch (kind) {
    case TargetKind::kText: return kTypeText;
    case TargetKind::kBytes: return kTypeBytes;
    case TargetKind::kBool: return kTypeBool;
    case TargetKind::kSigned64:
    case TargetKind::kSigned32: return kTypeSigned;
    case TargetKind::kUnsigned32: return kTypeUnsigned;
    case TargetKind::kErrorRecord: return kErrorTypeId;
  }
  return 0;
}

// ---- writing ----

std::string RecordDefinitionBody(int64_t id, std::string_view name, std::span<const TargetField> fields) {
  std::string out;
  AppendSigned(out, -id);
  AppendUnsigned(out, kDefRecord + 1);  // outer record: field 2
  AppendUnsigned(out, 1);               // record definition field 0: the common part
  AppendUnsigned(out, 1);               // common field 0: name
  AppendText(out, name);
  AppendUnsigned(out, 1);  // common field 1: id
  AppendSigned(out, id);
  out.push_back(0);        // end of the common part
  AppendUnsigned(out, 1);  // record definition field 1: the field list
  AppendUnsigned(out, fields.size());
  for (const TargetField& f : fields) {
    AppendUnsigned(out, 1);
    AppendText(out, f.name);
    AppendUnsigned(out, 1);
    AppendSigned(out, WireTypeOf(f.kind));
    out.push_back(0);
  }
  out.push_back(0);  // end of the record definition
  out.push_back(0);  // end of the outer record
  return out;
}

// Writes the fields of one record value by number; zero values are left out.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : mOut(out) {}
  void Field(int number) {
    AppendUnsigned(mOut, static_cast<uint64_t>(number - mPrevious));
    mPrevious = number;
  }
  void Text(int number, std::string_view v) {
    if (v.empty()) return;
    Field(number);
    AppendText(mOut, v);
  }
  void Unsigned(int number, uint64_t v) {
    if (v == 0) return;
    Field(number);
    AppendUnsigned(mOut, v);
  }
  void Signed(int number, int64_t v) {
    if (v == 0) return;
    Field(number);
    AppendSigned(mOut, v);
  }
  void Bool(int number, bool v) { Unsigned(number, v ? 1 : 0); }
  void End() { mOut.push_back(0); }

 private:
  std::string& mOut;
  int mPrevious = -1;
};

// A data field at least this large is not copied into the encoded value: the
// sink writes it from the message, between the bytes before and after it.
constexpr size_t kGatheredDataBytes = 4096;

// dataAt: when set, the data field's bytes are left out (its count is
// written) and *dataAt tells where in `out` they belong.
void AppendMessageRecord(std::string& out, const Message& m, size_t* dataAt = nullptr) {
  RecordWriter w(out);
  w.Text(kSenderID, m.senderid());
  w.Text(kReceiverID, m.receiverid());
  w.Unsigned(kClientType, m.clienttype());
  w.Unsigned(kAction, m.action());
  w.Unsigned(kActionState, m.actionstate());
  w.Bool(kSuccess, m.success());
  if (dataAt != nullptr && !m.data().empty()) {
    w.Field(kData);
    AppendUnsigned(out, m.data().size());
    *dataAt = out.size();
  } else {
    w.Text(kData, m.data());
  }
  w.Signed(kTimestamp, m.timestamp());
  w.Signed(kFramecount, m.framecount());
  w.Unsigned(kPart, m.part());
  if (m.has_error()) {
    // A present record is written even when all its fields are zero.
    w.Field(kError);
    RecordWriter e(out);
    e.Bool(kErrSuccess, m.error().success());
    e.Signed(kErrCode, m.error().code());
    e.Text(kErrDescription, m.error().description());
    e.End();
  }
  w.Text(kToken, m.token());
  w.Text(kConnectionID, m.connectionid());
  w.Text(kCoreVersion, m.coreversion());
  w.Text(kClientVersion, m.clientversion());
  w.Text(kSDKVersion, m.sdkversion());
  w.Text(kSDKLanguage, m.sdklanguage());
  w.End();
}

// Encodes the body after kMaxUnsignedBytes reserved bytes of `buf`, then puts
// the count right before it; returns where the stream message starts.
// outside: body bytes that are not put into `buf` (a data field written
// from the message itself).
template <typename AppendBody>
Failure EncodeFrame(std::string& buf, size_t& start, uint64_t maxBody, AppendBody&& body, size_t outside = 0) {
  buf.assign(kMaxUnsignedBytes, '\0');
  body(buf);
  const uint64_t size = buf.size() - kMaxUnsignedBytes + outside;
  if (size > maxBody) return fmt::format("object stream: message body of {} bytes is too large", size);
  std::string count;
  AppendUnsigned(count, size);
  start = kMaxUnsignedBytes - count.size();
  std::memcpy(buf.data() + start, count.data(), count.size());
  return Failure();
}

void AppendFrame(std::string& out, std::string_view body) {
  AppendUnsigned(out, body.size());
  out.append(body);
}

std::span<const uint8_t> AsBytes(std::string_view s, size_t from = 0) {
  return {reinterpret_cast<const uint8_t*>(s.data()) + from, s.size() - from};
}

}  // namespace

void AppendUnsigned(std::string& out, uint64_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
    return;
  }
  unsigned n = 0;
  for (uint64_t v = value; v != 0; v >>= 8) ++n;
  out.push_back(static_cast<char>(256u - n));
  for (unsigned i = n; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void AppendSigned(std::string& out, int64_t value) {
  const uint64_t u = value < 0 ? (static_cast<uint64_t>(~value) << 1) | 1 : static_cast<uint64_t>(value) << 1;
  AppendUnsigned(out, u);
}

void AppendText(std::string& out, std::string_view text) {
  AppendUnsigned(out, text.size());
  out.append(text);
}

const std::string& MessageDefinitionBody() {
  static const std::string body = RecordDefinitionBody(kMessageTypeId, "Message", kMessageFields);
  return body;
}

const std::string& ErrorDefinitionBody() {
  static const std::string body = RecordDefinitionBody(kErrorTypeId, "Error", kErrorFields);
  return body;
}

Failure EncodeMessageValue(const Message& message, std::string& out, uint64_t maxBody) {
  std::string buf;
  size_t start = 0;
  auto failure = EncodeFrame(buf, start, maxBody, [&](std::string& b) {
    AppendSigned(b, kMessageTypeId);
    AppendMessageRecord(b, message);
  });
  if (Failed(failure)) return failure;
  out.append(buf, start, std::string::npos);
  return Failure();
}

Failure StreamSink::WriteGathered(std::span<const std::span<const uint8_t>> pieces) {
  std::string joined;
  size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  joined.reserve(size);
  for (const auto& piece : pieces) joined.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  return Write(AsBytes(joined));
}

// ---- ObjectStreamWriter ----

ObjectStreamWriter::ObjectStreamWriter(StreamSink& sink, uint64_t maxBody) : mSink(sink), mMaxBody(maxBody) {}

Error ObjectStreamWriter::Write(const Message& message) {
  if (mBroken) return mBroken;
  if (!mDefined) {
    // Each definition is its own stream message, Message before Error.
    for (const std::string* body : {&MessageDefinitionBody(), &ErrorDefinitionBody()}) {
      std::string frame;
      AppendFrame(frame, *body);
      if (auto failure = mSink.Write(AsBytes(frame)); Failed(failure)) {
        mBroken = WrapCustom(Code::SendFailed, failure);
        return mBroken;
      }
    }
    mDefined = true;
  }
  size_t start = 0;
  const std::string& data = message.data();
  const bool gather = data.size() >= kGatheredDataBytes;
  size_t dataAt = 0;
  if (!gather) mBuffer.reserve(data.size() + 256);
  auto failure = EncodeFrame(
      mBuffer, start, mMaxBody,
      [&](std::string& b) {
        AppendSigned(b, kMessageTypeId);
        AppendMessageRecord(b, message, gather ? &dataAt : nullptr);
      },
      gather ? data.size() : 0);
  bool cut = false;  // a refused body writes nothing; a failed write may leave part of one
  if (!Failed(failure)) {
    if (gather) {
      const std::span<const uint8_t> pieces[] = {AsBytes(std::string_view(mBuffer).substr(0, dataAt), start),
                                                 AsBytes(data), AsBytes(mBuffer, dataAt)};
      failure = mSink.WriteGathered(pieces);
    } else {
      failure = mSink.Write(AsBytes(mBuffer, start));
    }
    cut = Failed(failure);
  }
  // Do not keep a large frame's buffer alive between messages.
  if (mBuffer.capacity() > kKeptBodyCapacity) std::string().swap(mBuffer);
  if (!Failed(failure)) return nullptr;
  Error e = WrapCustom(Code::SendFailed, failure);
  if (cut) mBroken = e;
  return e;
}

Error ObjectStreamWriter::Flush() {
  if (mBroken) return mBroken;
  auto failure = mSink.Flush();
  if (!Failed(failure)) return nullptr;
  mBroken = WrapCustom(Code::SendFailed, failure);
  return mBroken;
}

// ---- ObjectStreamReader ----

struct ValuePlan {
  std::vector<int> message;            // per peer field: our Message field, or -1
  const PeerType* errorType = nullptr;  // the peer's type of the Error field
  std::vector<int> error;              // per field of that type: our Error field, or -1
};

namespace {

// Takes one body apart against the types the peer has defined so far.
class ValueDecoder {
 public:
  explicit ValueDecoder(const std::map<int64_t, PeerType>& types) : mTypes(types) {}

  const PeerType& Lookup(int64_t id) const {
    auto it = mTypes.find(id);
    if (it == mTypes.end()) Fail(fmt::format("type id {} not defined", id));
    return it->second;
  }

  void Skip(Cursor& c, int64_t type, int depth) {
    if (depth > kMaxValueNesting) Fail("values nest too deeply");
    switch (type) {
      case kTypeBool:
      case kTypeSigned:
      case kTypeUnsigned:
      case kTypeFloat:
        c.Unsigned();
        return;
      case kTypeComplex:
        c.Unsigned();
        c.Unsigned();
        return;
      case kTypeBytes:
      case kTypeText:
        c.Bytes();
        return;
      case kTypeInterface: {
        // The concrete type's name (empty: a nil value), its type id and the
        // byte count of the value, which is skipped whole.
        if (c.Bytes().empty()) return;
        c.Signed();
        c.Skip(c.Unsigned());
        return;
      }
      default: break;
    }
    const PeerType& t = Lookup(type);
    switch (t.kind) {
      case PeerType::kRecord:
        ForEachField(c, t.fields.size(), [&](size_t i) { Skip(c, t.fields[i].type, depth + 1); });
        return;
      case PeerType::kList:
      case PeerType::kArray: {
        const uint64_t n = c.Count();
        for (uint64_t i = 0; i < n; ++i) Skip(c, t.elem, depth + 1);
        return;
      }
      case PeerType::kMap: {
        const uint64_t n = c.Count(2);
        for (uint64_t i = 0; i < n; ++i) {
          Skip(c, t.key, depth + 1);
          Skip(c, t.elem, depth + 1);
        }
        return;
      }
      case PeerType::kOpaque:
        c.Bytes();
        return;
    }
  }

  // For each of the peer's fields: the index of ours with the same name, or
  // -1 to skip it. Kinds of same-named fields must agree.
  template <size_t N>
  std::vector<int> Plan(const PeerType& type, const std::array<TargetField, N>& ours) const {
    std::vector<int> plan(type.fields.size(), -1);
    bool matched = false;
    for (size_t i = 0; i < type.fields.size(); ++i) {
      const PeerType::Field& f = type.fields[i];
      for (size_t j = 0; j < N; ++j) {
        if (ours[j].name != f.name) continue;
        const bool compatible = ours[j].kind == TargetKind::kErrorRecord
                                    ? (f.type >= kFirstRecordTypeId && Lookup(f.type).kind == PeerType::kRecord)
                                    : f.type == WireTypeOf(ours[j].kind);
        if (!compatible)
          Fail(fmt::format("field {} of type {} has type id {}, which does not fit", f.name, type.name, f.type));
        plan[i] = static_cast<int>(j);
        matched = true;
        break;
      }
    }
    if (!matched && !type.fields.empty())
      Fail(fmt::format("type {} shares no field with the record it is read into", type.name));
    return plan;
  }

  uint32_t Unsigned32(Cursor& c, std::string_view name) {
    const uint64_t v = c.Unsigned();
    if (v > std::numeric_limits<uint32_t>::max()) Fail(fmt::format("value {} overflows field {}", v, name));
    return static_cast<uint32_t>(v);
  }

  int32_t Signed32(Cursor& c, std::string_view name) {
    const int64_t v = c.Signed();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
      Fail(fmt::format("value {} overflows field {}", v, name));
    return static_cast<int32_t>(v);
  }

  void ReadError(Cursor& c, const PeerType& type, const std::vector<int>& plan, qox::common::Error& e, int depth) {
    ForEachField(c, type.fields.size(), [&](size_t i) {
      switch (plan[i]) {
        case kErrSuccess: e.set_success(c.Bool()); break;
        case kErrCode: e.set_code(Signed32(c, "Code")); break;
        case kErrDescription: e.set_description(std::string(c.Bytes())); break;
        default: Skip(c, type.fields[i].type, depth + 1); break;
      }
    });
  }

  // The nested record's fields are matched whether or not a value holds it,
  // so a type that cannot be read fails on its first value.
  std::unique_ptr<const ValuePlan> MakePlan(const PeerType& type) const {
    auto plan = std::make_unique<ValuePlan>();
    plan->message = Plan(type, kMessageFields);
    for (size_t i = 0; i < plan->message.size(); ++i) {
      if (plan->message[i] != kError) continue;
      plan->errorType = &Lookup(type.fields[i].type);
      plan->error = Plan(*plan->errorType, kErrorFields);
    }
    return plan;
  }

  void ReadMessage(Cursor& c, const PeerType& type, const ValuePlan& p, Message& m) {
    const std::vector<int>& plan = p.message;
    ForEachField(c, type.fields.size(), [&](size_t i) {
      switch (plan[i]) {
        case kSenderID: m.set_senderid(std::string(c.Bytes())); break;
        case kReceiverID: m.set_receiverid(std::string(c.Bytes())); break;
        case kClientType: m.set_clienttype(Unsigned32(c, "ClientType")); break;
        case kAction: m.set_action(Unsigned32(c, "Action")); break;
        case kActionState: m.set_actionstate(Unsigned32(c, "ActionState")); break;
        case kSuccess: m.set_success(c.Bool()); break;
        case kData: m.set_data(std::string(c.Bytes())); break;
        case kTimestamp: m.set_timestamp(c.Signed()); break;
        case kFramecount: m.set_framecount(c.Signed()); break;
        case kPart: m.set_part(Unsigned32(c, "Part")); break;
        case kError: ReadError(c, *p.errorType, p.error, *m.mutable_error(), 2); break;
        case kToken: m.set_token(std::string(c.Bytes())); break;
        case kConnectionID: m.set_connectionid(std::string(c.Bytes())); break;
        case kCoreVersion: m.set_coreversion(std::string(c.Bytes())); break;
        case kClientVersion: m.set_clientversion(std::string(c.Bytes())); break;
        case kSDKVersion: m.set_sdkversion(std::string(c.Bytes())); break;
        case kSDKLanguage: m.set_sdklanguage(std::string(c.Bytes())); break;
        default: Skip(c, type.fields[i].type, 2); break;
      }
    });
  }

 private:
  const std::map<int64_t, PeerType>& mTypes;
};

// Reads a record of the fixed definition layout: visit(fieldNumber) per field
// present; numbers at or above fieldCount are a failure.
template <typename Visit>
void ReadFixedRecord(Cursor& c, size_t fieldCount, Visit&& visit) {
  ForEachField(c, fieldCount, visit);
}

// The common part of every definition: name and id.
void ReadCommon(Cursor& c, PeerType& t) {
  ReadFixedRecord(c, 2, [&](size_t f) {
    if (f == 0) t.name = std::string(c.Bytes());
    else c.Signed();  // the id repeats the one the body begins with
  });
}

int64_t ReadTypeReference(Cursor& c) {
  const int64_t id = c.Signed();
  CheckTypeReference(id);
  return id;
}

PeerType ReadDefinition(Cursor& c) {
  PeerType t;
  int kinds = 0;
  ReadFixedRecord(c, kDefOpaqueLast + 1, [&](size_t kind) {
    ++kinds;
    switch (kind) {
      case kDefRecord:
        t.kind = PeerType::kRecord;
        ReadFixedRecord(c, 2, [&](size_t f) {
          if (f == 0) {
            ReadCommon(c, t);
            return;
          }
          // Each field entry takes at least five bytes (delta, empty name,
          // delta, id, end).
          const uint64_t n = c.Count(5);
          t.fields.reserve(n);
          for (uint64_t i = 0; i < n; ++i) {
            PeerType::Field field;
            bool hasType = false;
            ReadFixedRecord(c, 2, [&](size_t ff) {
              if (ff == 0) {
                field.name = std::string(c.Bytes());
              } else {
                field.type = ReadTypeReference(c);
                hasType = true;
              }
            });
            if (!hasType) Fail(fmt::format("field {} of type {} has no type", field.name, t.name));
            for (const PeerType::Field& other : t.fields)
              if (other.name == field.name) Fail(fmt::format("type {} names field {} twice", t.name, field.name));
            t.fields.push_back(std::move(field));
          }
        });
        break;
      case kDefList:
        t.kind = PeerType::kList;
        ReadFixedRecord(c, 2, [&](size_t f) {
          if (f == 0) ReadCommon(c, t);
          else t.elem = ReadTypeReference(c);
        });
        break;
      case kDefArray:
        t.kind = PeerType::kArray;
        ReadFixedRecord(c, 3, [&](size_t f) {
          if (f == 0) ReadCommon(c, t);
          else if (f == 1) t.elem = ReadTypeReference(c);
          else t.length = c.Signed();
        });
        break;
      case kDefMap:
        t.kind = PeerType::kMap;
        ReadFixedRecord(c, 3, [&](size_t f) {
          if (f == 0) ReadCommon(c, t);
          else if (f == 1) t.key = ReadTypeReference(c);
          else t.elem = ReadTypeReference(c);
        });
        break;
      default:  // the three opaque kinds
        t.kind = PeerType::kOpaque;
        ReadFixedRecord(c, 1, [&](size_t) { ReadCommon(c, t); });
        break;
    }
  });
  if (kinds != 1) Fail(fmt::format("a type definition names {} kinds of type", kinds));
  if (t.kind != PeerType::kRecord && t.kind != PeerType::kOpaque && t.elem == 0)
    Fail(fmt::format("type {} has no element type", t.name));
  if (t.kind == PeerType::kMap && t.key == 0) Fail(fmt::format("type {} has no key type", t.name));
  return t;
}

// Stores the peer's definition of type `id`; `rest` is the body after the id.
void TakeDefinition(std::map<int64_t, PeerType>& types, int64_t id, std::string_view rest) {
  if (rest.size() > kMaxDefinitionBody)
    Fail(fmt::format("definition of {} bytes exceeds the limit of {}", rest.size(), kMaxDefinitionBody));
  if (id < kFirstRecordTypeId) Fail(fmt::format("type id {} cannot be defined", id));
  if (types.count(id) != 0) Fail(fmt::format("type id {} defined twice", id));
  if (types.size() >= kMaxStreamTypes) Fail(fmt::format("more than {} types defined", kMaxStreamTypes));
  Cursor c(rest);
  PeerType t = ReadDefinition(c);
  if (!c.AtEnd()) Fail(fmt::format("{} bytes after the definition of type {}", c.Remaining(), id));
  types.emplace(id, std::move(t));
}

}  // namespace

ObjectStreamReader::ObjectStreamReader(StreamSource& source) : mSource(source) {}
ObjectStreamReader::~ObjectStreamReader() = default;

ObjectStreamReader::Fill ObjectStreamReader::ReadExact(uint8_t* dst, size_t n, bool rest) {
  Fill fill;
  size_t have = 0;
  while (have < n) {
    const std::span<uint8_t> into(dst + have, n - have);
    SourceRead r = rest ? mSource.ReadRest(into) : mSource.Read(into);
    if (Failed(r.failure)) {
      fill.failure = std::move(r.failure);
      fill.timedOut = r.timedOut;
      return fill;
    }
    if (r.count == 0) {
      fill.ended = true;
      return fill;
    }
    have += std::min(r.count, n - have);
  }
  return fill;
}

ObjectStreamReader::Frame ObjectStreamReader::ReadFrame(std::string& failure) {
  auto breakWith = [&](std::string text) {
    failure = std::move(text);
    mBroken = WrapCustom(Code::ReadFailed, failure);
    return Frame::kFailed;
  };
  uint8_t first = 0;
  Fill fill = ReadExact(&first, 1, false);
  if (Failed(fill.failure)) {
    // A deadline reached before the first byte of a stream message leaves the
    // stream in step; the next read starts with that message.
    if (fill.timedOut) {
      failure = std::move(fill.failure);
      return Frame::kFailed;
    }
    return breakWith(std::move(fill.failure));
  }
  if (fill.ended) return Frame::kEnd;

  uint64_t count = first;
  if (first >= 0x80) {
    const unsigned n = 256u - first;
    if (n > 8) return breakWith(fmt::format("object stream: invalid message count byte {:#04x}", first));
    uint8_t bytes[8];
    fill = ReadExact(bytes, n, true);
    if (Failed(fill.failure)) return breakWith(std::move(fill.failure));
    if (fill.ended) return breakWith(std::string(kUnexpectedEndText));
    count = 0;
    for (unsigned i = 0; i < n; ++i) count = (count << 8) | bytes[i];
  }
  if (count > kMaxReadBody)
    return breakWith(fmt::format("object stream: message body of {} bytes exceeds the limit of {}", count, kMaxReadBody));

  // The buffer only grows, a chunk at a time (a count that lies costs no more
  // than what arrives): a body no larger than an earlier one is read into
  // place without the zero-fill of a resize.
  mBodySize = 0;
  size_t have = 0;
  while (have < count) {
    const size_t piece = std::min<size_t>(count - have, kBodyChunk);
    if (mBody.size() < have + piece) mBody.resize(have + piece);
    fill = ReadExact(reinterpret_cast<uint8_t*>(mBody.data()) + have, piece, true);
    if (Failed(fill.failure)) return breakWith(std::move(fill.failure));
    if (fill.ended) return breakWith(std::string(kUnexpectedEndText));
    have += piece;
  }
  mBodySize = have;
  if (count == 0) {
    // Nothing was left unread, so the stream stays in step.
    failure = "object stream: empty message";
    return Frame::kFailed;
  }
  return Frame::kBody;
}

Error ObjectStreamReader::Read(Message& message) {
  if (mBroken) return *mBroken;
  bool sawDefinition = false;
  for (;;) {
    std::string failure;
    switch (ReadFrame(failure)) {
      case Frame::kEnd:
        // The peer closed between stream messages: the normal end, unless it
        // announced types for a value it never sent.
        mBroken = sawDefinition ? WrapCustom(Code::ReadFailed, kUnexpectedEndText)
                                : WrapCustom(Code::ConnectionEnded, kStreamEndText);
        return *mBroken;
      case Frame::kFailed:
        return WrapCustom(Code::ReadFailed, failure);
      case Frame::kBody:
        break;
    }
    Error result;
    bool gotValue = false;
    try {
      const std::string_view body(mBody.data(), mBodySize);
      Cursor c(body);
      const int64_t id = c.Signed();
      if (id < 0) {
        if (id == std::numeric_limits<int64_t>::min()) Fail("invalid type id");
        TakeDefinition(mTypes, -id, body.substr(body.size() - c.Remaining()));
        sawDefinition = true;
      } else {
        ValueDecoder decoder(mTypes);
        const PeerType& type = decoder.Lookup(id);
        if (type.kind != PeerType::kRecord) Fail(fmt::format("value of type {} is not a record", id));
        std::unique_ptr<const ValuePlan>& plan = mPlans[id];
        if (!plan) plan = decoder.MakePlan(type);
        // Decode into a copy so a failure leaves the caller's record as it was.
        Message filled(message);
        decoder.ReadMessage(c, type, *plan, filled);
        message.Swap(&filled);
        gotValue = true;  // bytes after the record's end are ignored
      }
    } catch (const StreamFault& f) {
      result = WrapCustom(Code::ReadFailed, f.text);
    } catch (const std::exception& e) {  // allocation failures inside protobuf
      result = WrapCustom(Code::ReadFailed, fmt::format("object stream: {}", e.what()));
    }
    if (mBody.capacity() > kKeptBodyCapacity) std::string().swap(mBody);
    if (result) return result;
    if (gotValue) return nullptr;
  }
}

}  // namespace orvane_transport
