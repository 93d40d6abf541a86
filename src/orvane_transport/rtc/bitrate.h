#pragma once
// Outgoing bitrate control for one peer connection: meters what each sent
// modality hands to its data channel and what leaves the channel's send buffer,
// and proposes the next video bitrate by additive increase (no congestion) and
// multiplicative decrease (congestion on "vision").

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "orvane_common/client_type.h"

namespace orvane_transport {

// Traffic record of one modality.
struct Channel {
  uint64_t incomingDataVolume = 0;  // bytes handed over for sending in the current interval
  uint64_t outgoingDataVolume = 0;  // bytes that left the send buffer in the current interval
  int64_t lastReportTime = 0;       // Unix ns, start of the current interval
  bool firstFrame = true;
  uint64_t lastBufferedAmount = 0;  // send buffer after the last reported message, as reckoned
  std::string modalityName;
  double transmittedDataRate = 0;  // bytes/s out of the buffer, last closed interval
  double generatedDataRate = 0;    // bytes/s into the channel, last closed interval
  double incomingDataRate = 0;     // kept for the record's shape; unused
  bool newUpdate = false;          // an interval closed since the last UpdateBitrate
  double smoothedGeneratedDataRate = 0;
  double smoothedTransmittedDataRate = 0;
};

// Report interval: an interval closes at the first message reported more than
// this long after it began.
inline constexpr int64_t kBitrateReportIntervalNs = 500'000'000;
// Additive step per closed interval without congestion, bits/s.
inline constexpr int kBitrateIncrease = 100'000;
// Multiplicative decrease on congestion.
inline constexpr double kBitrateDecrease = 0.7;
// Congestion when the transmitted rate trails the generated one by more than this, %.
inline constexpr int kRateMismatchPercent = 15;
// Seconds of video at the current bitrate the send buffer may hold before it
// counts as congestion.
inline constexpr double kBufferSeconds = 1.2;
// Bounds of the proposed bitrate, bits/s.
inline constexpr int kMinBitrate = 75'000;
inline constexpr int kMaxBitrate = 50'000'000;
// Weight of the newest interval in the smoothed rates.
inline constexpr double kSmoothingWeight = 0.1;

class BandwidthController {
 public:
  // For the user role the sent modalities are the robot's inputs and the
  // received ones its outputs; for any other client type the other way round.
  BandwidthController(const std::vector<std::string>& robotInputs, const std::vector<std::string>& robotOutputs,
                      orvane_common::ClientTypeEnum clientType);

  // One message of `size` serialized bytes about to be sent on `name`, with
  // the channel's buffered amount read just before. Called by every sender
  // thread (host, audio capture).
  void ManageOutgoingTraffic(const std::string& name, int64_t size, uint64_t bufferedAmount);

  // The bitrate for the next encoded image, from `current`. Called by the
  // encoding thread; usable as a plain std::function<int(int)>.
  int UpdateBitrate(int current);

  // Snapshot of a sent modality's record, for reports and tests.
  bool OutputChannel(const std::string& name, Channel& out) const;
  int VideoIndex() const { return mVideoIdx; }

 private:
  mutable std::mutex mMutex;  // over every record; taken whole by both operations
  std::vector<std::string> mInputModalities;
  std::vector<std::string> mOutputModalities;
  std::vector<Channel> mInputChannels;
  std::vector<Channel> mOutputChannels;
  int64_t mReportInterval = kBitrateReportIntervalNs;
  double mAcceptableLagSeconds = 0.1;  // kept for the record's shape; unused
  double mMismatchAllowance = 1.0;     // kept for the record's shape; unused
  uint64_t mBandwidthLimit = 0;        // kept for the record's shape; unused
  int mVideoIdx = -1;                  // "vision" among the sent modalities, or -1
  bool mVerbose = false;               // VERBOSE == "1" when made
};

}  // namespace orvane_transport
