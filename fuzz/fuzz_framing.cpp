// The data-channel receiver fed a sequence of channel messages, as a remote
// robot sends them: whole messages, numbered parts of split frames, frames out
// of order, time-sync requests and answers. Input: repeated [u16 length, bytes].
#include <cstdint>
#include <memory>
#include <string>

#include "orvane_transport/rtc/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ntp = std::make_shared<orvane_perf::NTP>();
  ntp->Init("fuzz");
  // A request outstanding, so time-sync answers are taken in as well.
  (void)ntp->Sender();
  size_t delivered = 0;
  orvane_transport::FrameReceiver rx(
      "fuzz", ntp,
      [&](orvane_msgs::Message&& m, int64_t) {
        ++delivered;
        (void)m.ByteSizeLong();
      },
      [](std::string) {});
  size_t pos = 0;
  int64_t arrival = 1'000'000'000;
  while (pos + 2 <= size) {
    const size_t n = std::min<size_t>(size_t{data[pos]} << 8 | data[pos + 1], size - pos - 2);
    pos += 2;
    // Each channel message owns its bytes, as a GBytes does on the real path.
    auto owner = std::make_shared<std::string>(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    rx.OnMessage(orvane_transport::Payload{owner, *owner}, arrival);
    arrival += 1'000'000;
  }
  return 0;
}
