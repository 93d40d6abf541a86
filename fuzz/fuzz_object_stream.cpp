// The local-network object stream as a robot (or anything on the network)
// writes it: the input is the byte stream of one connection, handed out in
// chunks whose sizes come from the input's first byte, and read value by value
// until the reader gives up.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "orvane_transport/local/object_stream.h"

namespace {

class ChunkedSource : public orvane_transport::StreamSource {
 public:
  ChunkedSource(const uint8_t* data, size_t size, size_t chunk) : mData(data), mSize(size), mChunk(chunk) {}
  orvane_transport::SourceRead Read(std::span<uint8_t> buf) override {
    orvane_transport::SourceRead r;
    r.count = std::min({buf.size(), mSize - mPos, mChunk});
    if (r.count) std::memcpy(buf.data(), mData + mPos, r.count);
    mPos += r.count;
    return r;
  }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mPos = 0;
  size_t mChunk;
};

// Values read from one input at most; each read consumes at least one byte,
// so this only caps pathological loops, never a real stream.
constexpr int kMaxReads = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // 0 hands the stream out whole; otherwise a few bytes per read, as a slow
  // connection would.
  const size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];
  ChunkedSource source(data + 1, size - 1, chunk);
  orvane_transport::ObjectStreamReader reader(source);
  orvane_msgs::Message message;
  for (int i = 0; i < kMaxReads; ++i) {
    orvane_error::Error err = reader.Read(message);
    if (orvane_error::IsFailure(err) && reader.Broken()) break;
    // What was read must go back out as the same stream format.
    std::string out;
    (void)orvane_transport::EncodeMessageValue(message, out);
  }
  return 0;
}
