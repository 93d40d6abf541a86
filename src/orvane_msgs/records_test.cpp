/*
 * Pins the exact log texts of robots, users and locations, with each optional part present and
 * absent, and checks that credentials stay out of a user's text. The records are built up by
 * copying a bare one and adding a single part, so each expected line shows the effect of that
 * part.
 */
#include "orvane_msgs/records.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace orvane_msgs {
namespace {

// The aliases must remain the schema types themselves, not types derived from them.
static_assert(std::is_same_v<RobotDetails, qox::robot::Robot>);
static_assert(std::is_same_v<GeoRangeStruct, qox::structs::GeoStruct>);

Location Place() {
  Location l;
  l.set_ip("203.0.113.7");
  l.set_city("Leeds");
  l.set_country("GB");
  return l;
}

TEST(RecordsTest, TextForms) {
  RobotDetails bare;
  bare.set_robot_id("r1");
  bare.set_make("Acme");
  bare.set_model("M2");
  bare.set_name("Rex");

  // Has a state but no location, so it reaches the second half of the presence check, which the
  // bare robot never gets to.
  RobotDetails stateNoLocation = bare;
  stateNoLocation.mutable_robot_state()->set_available(true);

  RobotDetails located = bare;
  *located.mutable_robot_state()->mutable_location() = Place();

  UserDetails user;
  user.mutable_user()->set_user_id("u1");
  user.mutable_user()->set_name("Ann");
  UserDetails userLocated = user;
  *userLocated.mutable_location() = Place();

  // The last two rows differ on purpose: an absent location prints "<nil>", while a present but
  // empty one prints only the separators.
  const std::pair<std::string, std::string> cases[] = {
      {ToString(bare), "Robot r1 - Acme M2 robot called Rex at <nil>"},
      {ToString(stateNoLocation), "Robot r1 - Acme M2 robot called Rex at <nil>"},
      {ToString(located), "Robot r1 - Acme M2 robot called Rex at 203.0.113.7 from Leeds,GB"},
      {ToString(user), "User u1 - Ann from <nil>"},
      {ToString(userLocated), "User u1 - Ann from 203.0.113.7 from Leeds,GB"},
      {ToString(UserDetails{}), "User  -  from <nil>"},
      {ToString(static_cast<const Location*>(nullptr)), "<nil>"},
      {ToString(Location{}), " from ,"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Log texts of the user's records never carry the password or the session token.
TEST(RecordsTest, TextFormsHoldNoSecrets) {
  UserDetails user;
  user.set_securitytoken("tok-SECRET");
  user.mutable_user()->set_user_id("u1");
  user.mutable_user()->set_email("ann@example.org");
  user.mutable_user()->set_password("pw-SECRET");
  const std::string text = ToString(user);
  // Both planted values contain the same marker, so one search covers the token and the password.
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvane_msgs
