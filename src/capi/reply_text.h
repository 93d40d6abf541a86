#pragma once
// Texts in replies to the host. Replies carry peer- and host-supplied text
// (robot ids, modality names, robot names, error texts from the cloud or a
// robot) in proto3 `string` fields, which a host's parser refuses unless they
// are valid UTF-8.

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace capi {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed subpart, as Unicode recommends); valid text unchanged.
std::string ValidUtf8(std::string_view text);

// Applies ValidUtf8 to every string field of the message and its sub-messages
// (bytes fields are left alone). True when something was replaced.
bool MakeTextsValidUtf8(google::protobuf::Message& message);

}  // namespace capi
