/*
 * Builds the shared result records. Each constructor ends in WrapCustom, where the text alone
 * decides between success and failure, and CreateError fills a record that is read-only once
 * returned.
 */
#include "orvane_error/error.h"

namespace orvane_error {
namespace {

// The only place records are made.
Error CreateError(bool success, Code code, std::string_view text) {
  auto rec = std::make_shared<ErrorRecord>();
  rec->set_success(success);
  rec->set_code(static_cast<int32_t>(code));
  rec->set_description(std::string(text));
  return rec;
}

}  // namespace

// An empty text drops the code as well: SetRefused without a text gives code 0, not 22.
Error WrapCustom(Code code, std::string_view text) {
  if (text.empty()) return CreateError(true, Code::Uncoded, {});
  return CreateError(false, code, text);
}

// Only the inner text travels on: RobotNotListed with "inner", wrapped as ParseFailed, gives code
// 12 with "inner", and the 3 is lost.
Error WrapError(Code code, const Error& failure) {
  if (!failure) return WrapCustom(code, {});
  return WrapCustom(code, failure->description());
}

Error ChannelNotOpen(std::string_view channel) {
  return WrapCustom(Code::ChannelNotOpen, "Channel " + std::string(channel) + " not open");
}

Error IncorrectTypeError(std::string_view typeName) {
  return WrapCustom(Code::IncorrectValue, "Incorrect value for type " + std::string(typeName));
}

const Error& SuccessError() {
  // Never destroyed: background threads may still return it during exit.
  static const auto* kSuccess = new Error(WrapCustom(Code::Uncoded, {}));
  return *kSuccess;
}

std::string ToString(const Error& e) {
  if (!e) return "<nil>";
  return e->ShortDebugString();
}

}  // namespace orvane_error
