/*
 * Checks that statuses of 0 and above give a null record, while negative ones give a failure
 * record with a readable text.
 */
#include "orvane_video/avutil/avutil.h"

#include <cerrno>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

namespace orvane_video::avutil {
namespace {

TEST(AvutilTest, ErrorFromCode) {
  EXPECT_EQ(ErrorFromCode(0), nullptr);
  EXPECT_EQ(ErrorFromCode(7), nullptr);
  const auto again = ErrorFromCode(AVERROR(EAGAIN));
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->success());
  // For errno codes av_strerror normally falls back to the C library's text, so this wording
  // depends on the platform.
  EXPECT_EQ(again->description(), "Resource temporarily unavailable");
  EXPECT_EQ(ErrorFromCode(AVERROR_EOF)->description(), "End of file");
  EXPECT_EQ(error2string(AVERROR_OPTION_NOT_FOUND), "Option not found");
}

}  // namespace
}  // namespace orvane_video::avutil
