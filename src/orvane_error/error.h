#pragma once
// Every operation reports through one record, the schema message Error.
// A value of type Error is a shared, immutable record; nullptr means "none",
// which callers treat like success.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "orvane_error/codes.h"
#include "qox_common.pb.h"

namespace orvane_error {

using ErrorRecord = qox::common::Error;
using Error = std::shared_ptr<const ErrorRecord>;

// Absent, or Success set. A record with Code::Uncoded and a text is a failure.
inline bool IsSuccess(const Error& e) { return !e || e->success(); }
inline bool IsFailure(const Error& e) { return !IsSuccess(e); }

// Empty text gives a new success record {true, 0, ""}; anything else a failure
// {false, code, text}.
Error WrapCustom(Code code, std::string_view text);
// None, or a failure with an empty text, gives a new (present) success record;
// otherwise WrapCustom(code, failure's text).
Error WrapError(Code code, const Error& failure);
// {false, ChannelNotOpen, "Channel <name> not open"}.
Error ChannelNotOpen(std::string_view channel);
// {false, IncorrectValue, "Incorrect value for type <type>"}.
Error IncorrectTypeError(std::string_view typeName);

// The shared success record {true, 0, ""}; never modified.
const Error& SuccessError();

// The record's one-line text form for log lines; "<nil>" for none.
std::string ToString(const Error& e);

}  // namespace orvane_error
