#pragma once
// Lookup of the user's public address and place, sent with every cloud login.

#include <chrono>
#include <string_view>
#include <utility>

#include "orvane_error/error.h"
#include "orvane_msgs/records.h"

namespace orvane_msgs {

// Whole exchange: connecting, redirects and the body.
inline constexpr std::chrono::milliseconds kGeolocationTimeout{5000};
// A location is a few hundred bytes; a larger reply is not one.
inline constexpr size_t kGeolocationMaxBody = 1 << 20;

// With skip, or while the geolocation_host setting is empty (the default),
// answers an empty Location and no error without sending anything. Otherwise
// GET http://<geolocation_host>/json and read the body, whatever the status,
// as JSON into a fresh Location. Failure: empty Location and Code::GeolocationFailed.
std::pair<Location, orvane_error::Error> GetLocation(bool skip);

// The same against a given host ("host" or "host:port") and time limit; an
// empty host sends nothing. A limit of zero or less means none.
std::pair<Location, orvane_error::Error> GetLocationFrom(std::string_view host, std::chrono::milliseconds timeout);

}  // namespace orvane_msgs
