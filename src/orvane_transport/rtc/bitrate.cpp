/*
 * Meters what each sent modality puts into its send buffer and turns the "vision" record into the
 * next video bitrate. ManageOutgoingTraffic runs before a message is sent: the first call for a
 * modality sets a baseline, later ones add to byte counters, and a call that comes late enough
 * closes the interval into rates and raises newUpdate. UpdateBitrate consumes that flag, so the
 * bitrate moves at most once per closed interval and otherwise comes back as given. One mutex
 * covers the records, because senders and encoder work on them from different threads.
 */
#include "orvane_transport/rtc/bitrate.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"
#include "orvane_perf/tracker.h"

namespace orvane_transport {
namespace {

// Used for the log lines only, so their "Mbps" are binary: 1000000 bytes/s prints as 7.63.
constexpr double kMebibit = 1048576;

Channel NewChannel(const std::string& name) {
  Channel c;
  c.modalityName = name;
  return c;
}

}  // namespace

BandwidthController::BandwidthController(const std::vector<std::string>& robotInputs,
                                         const std::vector<std::string>& robotOutputs,
                                         orvane_common::ClientTypeEnum clientType) {
  if (clientType == orvane_common::ClientTypeUser) {
    mOutputModalities = robotInputs;
    mInputModalities = robotOutputs;
  } else {
    mOutputModalities = robotOutputs;
    mInputModalities = robotInputs;
  }
  for (const auto& name : mInputModalities) mInputChannels.push_back(NewChannel(name));
  for (const auto& name : mOutputModalities) mOutputChannels.push_back(NewChannel(name));
  // The index may be used on mOutputChannels because that list was filled in the same order and is
  // not resized later.
  for (std::size_t i = 0; i < mOutputModalities.size(); ++i)
    if (mOutputModalities[i] == "vision") mVideoIdx = static_cast<int>(i);
  orvane_perf::Log("using vision idx {}", mVideoIdx);
  const char* verbose = std::getenv("VERBOSE");
  mVerbose = verbose != nullptr && std::strcmp(verbose, "1") == 0;
}

// Keeps a running balance: lastBufferedAmount is what the buffer should hold once this message is
// in it, and any shortfall at the next call must have been sent. With 1000 reckoned and 400 read,
// 600 bytes left the buffer.
void BandwidthController::ManageOutgoingTraffic(const std::string& name, int64_t size, uint64_t bufferedAmount) {
  const int64_t now = orvane_perf::GetTimestamp();
  std::lock_guard lock(mMutex);
  Channel* record = nullptr;
  for (auto& c : mOutputChannels) {
    if (c.modalityName == name) {
      record = &c;
      break;
    }
  }
  if (record == nullptr) {
    orvane_perf::Log("Invalid output modality: {}", name);
    return;
  }
  if (record->firstFrame) {
    record->lastReportTime = now;
    record->firstFrame = false;
    record->lastBufferedAmount = bufferedAmount;
    return;
  }
  // The clock is read before the lock, so a thread that had to wait can bring a time older than
  // lastReportTime. The signed difference is then negative and closes nothing.
  const int64_t elapsed = now - record->lastReportTime;
  // Closing comes before this message is counted, so its bytes belong to the next interval. Rates
  // divide by the real elapsed time, not the nominal one: 1500 bytes in 600 ms give 2500 bytes/s.
  if (elapsed > mReportInterval) {
    const double e = static_cast<double>(elapsed);
    record->transmittedDataRate = static_cast<double>(record->outgoingDataVolume) * 1e9 / e;
    record->generatedDataRate = static_cast<double>(record->incomingDataVolume) * 1e9 / e;
    if (mVerbose && orvane_perf::LatencyLogging()) {
      orvane_perf::Log("Output Modality {}: Generated: {:.2f} Mbps | Transmitted: {:.2f} Mbps", name,
                       record->generatedDataRate * 8 / kMebibit, record->transmittedDataRate * 8 / kMebibit);
    }
    record->incomingDataVolume = 0;
    record->outgoingDataVolume = 0;
    record->lastReportTime = now;
    // A flag, not a queue: if several intervals close before UpdateBitrate runs, it sees the
    // newest rates alone.
    record->newUpdate = true;
  }
  // A negative size counts as 0; cast directly it would become a huge unsigned volume.
  const uint64_t added = size > 0 ? static_cast<uint64_t>(size) : 0;
  record->incomingDataVolume += added;
  // The buffer can be fuller than reckoned (the first message's bytes and the
  // parts' headers are not counted): then nothing is known to have left it.
  if (record->lastBufferedAmount > bufferedAmount) record->outgoingDataVolume += record->lastBufferedAmount - bufferedAmount;
  record->lastBufferedAmount = bufferedAmount + added;
}

int BandwidthController::UpdateBitrate(int current) {
  std::lock_guard lock(mMutex);
  // Without a "vision" channel there is no video to control.
  if (mVideoIdx < 0) return current;
  Channel& r = mOutputChannels[static_cast<std::size_t>(mVideoIdx)];
  if (!r.newUpdate) return current;
  r.newUpdate = false;

  // Zero stands for no history, so the first rates are taken whole instead of climbing slowly from
  // 0. After that 1000000 followed by 500000 smooths to 950000.
  if (r.smoothedGeneratedDataRate == 0) {
    r.smoothedGeneratedDataRate = r.generatedDataRate;
    r.smoothedTransmittedDataRate = r.transmittedDataRate;
  } else {
    r.smoothedGeneratedDataRate =
        (1 - kSmoothingWeight) * r.smoothedGeneratedDataRate + kSmoothingWeight * r.generatedDataRate;
    r.smoothedTransmittedDataRate =
        (1 - kSmoothingWeight) * r.smoothedTransmittedDataRate + kSmoothingWeight * r.transmittedDataRate;
  }

  // Bytes that kBufferSeconds of video fill at the current bitrate.
  const double bufferThreshold = static_cast<double>(current) * 0.125 * 1000 / 1000 * kBufferSeconds;
  // With 1000000 bytes/s in and 840000 out this is 16. If nothing was generated the division
  // yields NaN or minus infinity; neither exceeds the limit, so the buffer test alone decides.
  const double deltaPercentage =
      (r.smoothedGeneratedDataRate - r.smoothedTransmittedDataRate) / r.smoothedGeneratedDataRate * 100;
  // A negative or non-finite threshold (a negative current) truncates to 0.
  const uint64_t thresholdBytes =
      bufferThreshold > 0 && std::isfinite(bufferThreshold) ? static_cast<uint64_t>(bufferThreshold) : 0;
  const bool congestion = r.lastBufferedAmount > thresholdBytes || deltaPercentage > kRateMismatchPercent;

  const bool report = mVerbose && orvane_perf::LatencyLogging();
  // 64 bits wide, so adding the step to a current near the int maximum cannot overflow before the
  // clamp.
  int64_t next;
  if (congestion) {
    next = static_cast<int64_t>(kBitrateDecrease * current);
    if (report) {
      orvane_perf::Log(
          "Congestion detected. BufferSize: {} > BufferThreshold: {:f} or DataDeltaPercentage: {:.2f}% > "
          "Threshold: {}%. Decreasing bitrate: {} -> {}",
          r.lastBufferedAmount, bufferThreshold, deltaPercentage, kRateMismatchPercent, current, next);
    }
  } else {
    next = static_cast<int64_t>(current) + kBitrateIncrease;
    if (report) orvane_perf::Log("No congestion. Increasing bitrate: {} -> {}", current, next);
  }
  // The clamp follows the log lines, which therefore show the raw proposal: from 80000 under
  // congestion they report 56000 while 75000 is returned.
  if (next < kMinBitrate) return kMinBitrate;
  if (next > kMaxBitrate) return kMaxBitrate;
  return static_cast<int>(next);
}

bool BandwidthController::OutputChannel(const std::string& name, Channel& out) const {
  std::lock_guard lock(mMutex);
  for (const auto& c : mOutputChannels) {
    if (c.modalityName == name) {
      out = c;
      return true;
    }
  }
  return false;
}

}  // namespace orvane_transport
