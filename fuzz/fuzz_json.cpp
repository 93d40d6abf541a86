// The case-insensitive JSON reader on the replies it reads: the companion hub's
// robot list and the geolocation service's answer. The first byte picks the
// reply; the rest is the body as it came over HTTP.
#include <cstdint>
#include <string_view>

#include "orvane_msgs/json_reader.h"
#include "orvane_msgs/records.h"
#include "qox_client_sdk.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    orvane_msgs::Location location;
    (void)orvane_msgs::ReadJson(body, location);
    (void)location.ByteSizeLong();
  } else {
    qox::sdk::GetRobotsProtoReply list;
    if (orvane_error::IsSuccess(orvane_msgs::ReadJson(body, list))) {
      // What the hub's list turns into: records the host parses again.
      std::string wire;
      if (list.SerializeToString(&wire)) {
        qox::sdk::GetRobotsProtoReply back;
        if (!back.ParseFromString(wire)) __builtin_trap();
      }
    }
  }
  return 0;
}
