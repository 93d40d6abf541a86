/*
 * Pins down the rules of the result records: what each constructor yields, when a record counts as
 * success, and which bytes it serializes to. The constructor cases share one table and are
 * compared field by field.
 */
#include "orvane_error/error.h"

#include <gtest/gtest.h>

namespace orvane_error {
namespace {

struct WrapCase {
  const char* name;
  Error got;
  bool success;
  int32_t code;
  std::string text;
};

TEST(ErrorTest, ConstructorsTable) {
  const WrapCase cases[] = {
      {"custom empty text is success", WrapCustom(Code::SetRefused, ""), true, 0, ""},
      {"custom text is failure", WrapCustom(Code::SetRefused, "boom"), false, 22, "boom"},
      {"wrap none is present success", WrapError(Code::ParseFailed, nullptr), true, 0, ""},
      {"wrap empty-text failure", WrapError(Code::ParseFailed, WrapCustom(Code::Uncoded, "")), true, 0, ""},
      {"wrap failure keeps text", WrapError(Code::ParseFailed, WrapCustom(Code::RobotNotListed, "inner")), false, 12,
       "inner"},
      {"channel not open", ChannelNotOpen("vision"), false, 32, "Channel vision not open"},
      {"incorrect type", IncorrectTypeError("Reliability"), false, 1, "Incorrect value for type Reliability"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.got, nullptr);
    EXPECT_EQ(c.got->success(), c.success);
    EXPECT_EQ(c.got->code(), c.code);
    EXPECT_EQ(c.got->description(), c.text);
  }
}

TEST(ErrorTest, SuccessRules) {
  EXPECT_TRUE(IsSuccess(nullptr));
  EXPECT_TRUE(IsSuccess(SuccessError()));
  EXPECT_EQ(SuccessError().get(), SuccessError().get());  // one shared record

  // The code stays 0 and the success flag is never set, so this shows that the flag decides, not
  // the code.
  auto codeZeroWithText = std::make_shared<ErrorRecord>();
  codeZeroWithText->set_description("x");
  EXPECT_TRUE(IsFailure(codeZeroWithText));
}

TEST(ErrorTest, EncodingOfEmptyAndSuccessRecords) {
  ErrorRecord failure;  // {false, 0, ""}
  // Fields at their default values are not written, so a failure without code or text takes no
  // bytes.
  EXPECT_EQ(failure.SerializeAsString().size(), 0u);
  // 0x08 is the tag of field 1 as a varint and 0x01 is true; code 0 and the empty text add
  // nothing.
  EXPECT_EQ(SuccessError()->SerializeAsString(), std::string("\x08\x01", 2));
}

}  // namespace
}  // namespace orvane_error
