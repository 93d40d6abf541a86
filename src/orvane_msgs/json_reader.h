#pragma once
// Reads a schema message from the JSON that the companion hub and the
// geolocation service send. protobuf's own JSON parser does not fit: it wants
// the lowerCamel JSON names and accepts quoted 64-bit numbers.
//
// Rules: each key is a field's schema name, matched ignoring letter case; keys
// that match no field are ignored; null means "absent". Integers (64-bit ones
// too) and enums are JSON numbers that fit the field's type, floats any JSON
// number, bytes base64 text, repeated fields arrays, message fields objects.
// Anything else fails the whole read.

#include <string_view>

#include <google/protobuf/message.h>

#include "orvane_error/error.h"

namespace orvane_msgs {

// Nesting of objects and arrays refused beyond this, ignored keys included, so
// hostile input cannot make the reader recurse without bound.
inline constexpr int kJsonMaxDepth = 64;

// The top level must be a JSON object. On success `out` holds exactly what the
// text gives (earlier content is dropped) and the result is none; on failure
// `out` is unchanged and the result is a code-12 failure with the reader's
// text, which callers rewrap with their own code.
orvane_error::Error ReadJson(std::string_view json, google::protobuf::Message& out);

}  // namespace orvane_msgs
