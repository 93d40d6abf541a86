#pragma once
// The object stream that carries signalling messages on local-network TCP
// connections: a self-describing binary format that robot-side peers write and
// read byte for byte the same way.
//
// Each direction of a connection is its own stream. The writer defines the
// record types it sends (Message as type 64, Error as 65) once per connection,
// then sends one value per message. The reader learns the peer's definitions as
// they come and matches fields by name, so a peer may number its types
// differently, order its fields differently or send fields we do not know.
//
// Every byte from the peer is untrusted: message bodies, definitions, nesting
// and counts are bounded below, and nothing is read past a body's end.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_error/error.h"
#include "orvane_error/failure.h"
#include "orvane_msgs/message.h"

namespace orvane_transport {

// Texts of the stream's failures; the local transport hands them on unchanged.
inline constexpr std::string_view kStreamEndText = "EOF";
// The end of the connection inside a stream message (or between a definition
// and the value it announced).
inline constexpr std::string_view kUnexpectedEndText = "unexpected EOF";

// The format's own limit: a body count is below 2^33.
inline constexpr uint64_t kFormatMaxBody = (uint64_t{1} << 33) - 1;
// The largest body we accept from a peer. A message carries one sample; raw
// frames of the largest streams stay below 10 MB, so 64 MiB leaves room
// without letting a peer's count make us hold gigabytes.
inline constexpr uint64_t kMaxReadBody = uint64_t{64} << 20;
// A type definition is a few hundred bytes (Message's is 252); 64 KiB allows
// records with hundreds of long-named fields.
inline constexpr uint64_t kMaxDefinitionBody = uint64_t{64} << 10;
// Types a peer may define on one stream; we send two.
inline constexpr size_t kMaxStreamTypes = 256;
// Records and lists inside values we skip may nest this deep; our own values
// nest two levels (Message, then Error).
inline constexpr int kMaxValueNesting = 32;

// Predefined type ids of the format.
enum WireTypeId : int64_t {
  kTypeBool = 1,
  kTypeSigned = 2,
  kTypeUnsigned = 3,
  kTypeFloat = 4,
  kTypeBytes = 5,
  kTypeText = 6,
  kTypeComplex = 7,
  kTypeInterface = 8,
  kFirstRecordTypeId = 64,  // 9..63 are reserved
};
// The ids our writer gives its records.
inline constexpr int64_t kMessageTypeId = 64;
inline constexpr int64_t kErrorTypeId = 65;

// What the writer writes to: one call per stream message. Returns the
// failure's text, or none when every byte was written.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual orvane_error::Failure Write(std::span<const uint8_t> data) = 0;
  // One stream message given in pieces, which follow each other on the
  // stream. Sinks that can write pieces as they lie (a gathered write) save
  // the copy that joins them; this one joins them and calls Write once.
  virtual orvane_error::Failure WriteGathered(std::span<const std::span<const uint8_t>> pieces);
  // Writes out bytes an earlier Write accepted but has not sent yet (a sink
  // may keep some back rather than wait); none for a sink that never does.
  virtual orvane_error::Failure Flush() { return orvane_error::Failure(); }
};

// What the reader reads from.
struct SourceRead {
  size_t count = 0;                    // bytes placed; 0 with no failure: the end of the connection
  orvane_error::Failure failure;       // set when the read failed
  bool timedOut = false;               // the failure is the read's deadline
};
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Reads at least one and at most buf.size() bytes, waiting for them.
  virtual SourceRead Read(std::span<uint8_t> buf) = 0;
  // The same, for the bytes of a stream message after its first: a source may
  // bound this wait, since a peer that has begun a message sends the rest of
  // it straight away.
  virtual SourceRead ReadRest(std::span<uint8_t> buf) { return Read(buf); }
};

// Basic encodings, appended to `out`.
void AppendUnsigned(std::string& out, uint64_t value);
void AppendSigned(std::string& out, int64_t value);
void AppendText(std::string& out, std::string_view text);

// The definition bodies our writer sends (count not included); fixed bytes.
const std::string& MessageDefinitionBody();
const std::string& ErrorDefinitionBody();

// One value of Message as a stream message (count and body).
// Fails only when the body would reach the format's limit.
orvane_error::Failure EncodeMessageValue(const orvane_msgs::Message& message, std::string& out,
                                         uint64_t maxBody = kFormatMaxBody);

// Writes Message values on one stream; defines its types before the first.
// Used by one thread at a time.
class ObjectStreamWriter {
 public:
  // maxBody: the largest body written; tests lower it to reach the limit.
  explicit ObjectStreamWriter(StreamSink& sink, uint64_t maxBody = kFormatMaxBody);

  // Code::SendFailed with the failure's text when a write fails or the body is too
  // large. A failed write can leave part of a stream message on the
  // connection, which is then of no further use: every later Write answers
  // the same failure without writing.
  orvane_error::Error Write(const orvane_msgs::Message& message);
  // Writes out what the sink kept back from earlier writes. A failure cuts
  // the stream as a failed Write does.
  orvane_error::Error Flush();
  // True once a failed write has cut the stream.
  bool Broken() const { return mBroken != nullptr; }

 private:
  StreamSink& mSink;
  const uint64_t mMaxBody;
  // The failure of a write that left the stream cut; every later Write
  // answers it, since the peer could no longer read what follows.
  orvane_error::Error mBroken;
  bool mDefined = false;  // Message and Error defined on this stream
  std::string mBuffer;    // reused between values; without a large data field's bytes
};

// A type the peer defined, as far as the reader needs it.
struct PeerType {
  enum Kind { kRecord, kList, kArray, kMap, kOpaque };
  struct Field {
    std::string name;
    int64_t type = 0;
  };
  Kind kind = kRecord;
  std::string name;
  std::vector<Field> fields;  // kRecord
  int64_t elem = 0;           // kList, kArray, kMap (the value)
  int64_t key = 0;            // kMap
  int64_t length = 0;         // kArray
};

struct ValuePlan;

// Reads Message values from one stream. Used by one thread at a time.
class ObjectStreamReader {
 public:
  explicit ObjectStreamReader(StreamSource& source);
  ~ObjectStreamReader();
  ObjectStreamReader(const ObjectStreamReader&) = delete;
  ObjectStreamReader& operator=(const ObjectStreamReader&) = delete;

  // Reads stream messages until one value has been read into `message`,
  // taking in definitions on the way. Fields the value lacks keep what
  // `message` held; on failure `message` is unchanged.
  // The end of the connection at a message boundary: Code::ConnectionEnded "EOF"; every
  // other failure: Code::ReadFailed with its text.
  orvane_error::Error Read(orvane_msgs::Message& message);

  // True once the stream cannot be read any further: the connection ended or
  // failed, a body could not be taken in whole, or a deadline cut a stream
  // message (the rest of it would be misread). Failures inside a body that was
  // read in whole (unknown type, incompatible field) and a deadline reached
  // between stream messages leave it usable.
  bool Broken() const { return mBroken.has_value(); }

 private:
  enum class Frame { kBody, kEnd, kFailed };
  Frame ReadFrame(std::string& failure);
  struct Fill {
    orvane_error::Failure failure;
    bool ended = false;     // the connection ended first
    bool timedOut = false;  // the failure is the read's deadline
  };
  // rest: the bytes belong to a stream message already begun.
  Fill ReadExact(uint8_t* dst, size_t n, bool rest);

  StreamSource& mSource;
  std::map<int64_t, PeerType> mTypes;
  // How each record type the peer sends as a value maps onto Message, worked
  // out at its first value; types never change once defined.
  std::map<int64_t, std::unique_ptr<const ValuePlan>> mPlans;
  std::string mBody;                       // the current stream message's body, in
  size_t mBodySize = 0;                    // its first mBodySize bytes
  std::optional<orvane_error::Error> mBroken;  // repeated by every later Read
};

}  // namespace orvane_transport
