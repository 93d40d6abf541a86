#include "orvane_perf/ntp.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"
#include "orvane_perf/tracker.h"

namespace orvane_perf {
namespace {

// The peer writes TReceiver, so the arithmetic runs wide and is held at the
// int64 limits instead of wrapping.
int64_t Clamp(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

void NTP::Init(std::string robotName) {
  std::lock_guard lock(mMutex);
  mRobotName = std::move(robotName);
  mOutstanding.reset();
  mOffset.store(0);
}

int64_t NTP::Compensate(int64_t timestamp) const {
  return Clamp(static_cast<__int128>(timestamp) + mOffset.load());
}

std::optional<std::string> NTP::Sender() {
  qox::data::TimeSync sync;
  sync.set_torigin_0(GetTimestamp());
  qox::message::OrvaneMessage message;
  message.set_action(kTimeSyncAction);
  std::string bytes;
  if (!sync.SerializeToString(message.mutable_data()) || !message.SerializeToString(&bytes)) return std::nullopt;
  std::lock_guard lock(mMutex);
  mOutstanding = sync.torigin_0();
  return bytes;
}

std::optional<std::string> NTP::Receiver(const qox::message::OrvaneMessage& message) {
  const int64_t now = GetTimestamp();
  qox::data::TimeSync sync;
  if (!sync.ParseFromString(message.data())) return std::nullopt;

  if (!sync.returntrip()) {
    // The peer's request: send its own message back with only Data filled in.
    sync.set_treceiver(now);
    sync.set_returntrip(true);
    qox::message::OrvaneMessage answer = message;
    std::string bytes;
    if (!sync.SerializeToString(answer.mutable_data()) || !answer.SerializeToString(&bytes)) return std::nullopt;
    return bytes;
  }

  {
    // Only the answer to the request still outstanding counts, and only once:
    // a late or replayed answer would pair with the wrong origin time.
    std::lock_guard lock(mMutex);
    if (!mOutstanding || *mOutstanding != sync.torigin_0()) return std::nullopt;
    mOutstanding.reset();
  }
  sync.set_torigin_1(now);
  ComputeOffset(sync);
  return std::nullopt;
}

void NTP::ComputeOffset(const qox::data::TimeSync& sync) {
  const __int128 rtt = static_cast<__int128>(sync.torigin_1()) - sync.torigin_0();
  mRTT.store(Clamp(rtt));
  mLatency.store(Clamp(rtt / 2));
  mOffset.store(Clamp(static_cast<__int128>(sync.treceiver()) - rtt / 2 - sync.torigin_0()));
  mTolerance.store(Clamp(rtt / 4));
  if (LatencyLogging()) LogLine(String());
}

std::string NTP::String() const {
  std::string name;
  {
    std::lock_guard lock(mMutex);
    name = mRobotName;
  }
  return fmt::format("\n{}\nRTT       = {} us\nLatency   = {} us\nOffset    = {} us\nTolerance = {} us", name,
                     RTT() / 1000, Latency() / 1000, Offset() / 1000, Tolerance() / 1000);
}

}  // namespace orvane_perf
