#include "orvane_transport/rtc/rtc_ice_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane_transport/rtc/rtc_session_description.h"

namespace orvane_transport {
namespace {

std::vector<ICEServer> Parse(const std::string& json) {
  std::vector<ICEServer> out;
  auto e = ParseICEServers(json, out);
  EXPECT_EQ(e, nullptr) << orvane_error::ToString(e);
  return out;
}

TEST(IceServersTest, MembersMatchWithoutRegardToCase) {
  auto servers = Parse(R"([
    {"URLs": ["stun:stun.example.org:3478"]},
    {"urls": ["turn:turn.example.org"], "username": "u", "credential": "p", "credentialType": 0},
    {"Urls": null, "USERNAME": "only"},
    null, {}])");
  ASSERT_EQ(servers.size(), 5u);
  EXPECT_EQ(servers[0].URLs, std::vector<std::string>{"stun:stun.example.org:3478"});
  EXPECT_EQ(servers[1].Username, "u");
  EXPECT_EQ(servers[1].Credential, "p");
  EXPECT_TRUE(servers[2].URLs.empty());
  EXPECT_EQ(servers[2].Username, "only");
  EXPECT_TRUE(servers[3].URLs.empty());
  EXPECT_TRUE(Parse("[]").empty());
  EXPECT_TRUE(Parse("null").empty());
}

TEST(IceServersTest, MalformedListsAreCode15) {
  for (const char* json : {"", "{", R"({"urls": []})", R"([{"urls": "stun:a"}])", R"([{"urls": [1]}])",
                           R"([{"username": 5}])", R"([{"credentialType": 7}])", R"([3])"}) {
    SCOPED_TRACE(json);
    std::vector<ICEServer> out = {ICEServer{}};
    auto e = ParseICEServers(json, out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code(), 15);
    EXPECT_FALSE(e->description().empty());
    EXPECT_EQ(out.size(), 1u) << "a failed parse leaves the output alone";
  }
}

TEST(IceServersTest, LogFormLeavesOutUserNamesAndCredentials) {
  auto servers = Parse(R"([{"urls": ["turn:h:3478"], "username": "alice", "credential": "s3cret"}])");
  auto text = RedactedICEServers(servers);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("alice"), std::string::npos);
  EXPECT_EQ(text->find("s3cret"), std::string::npos);
  EXPECT_NE(text->find("turn:h:3478"), std::string::npos);
}

TEST(IceServersTest, StackFormTakesOneStunServerAndEncodesTurnCredentials) {
  auto config = ToStackICEConfig(Parse(R"([
    {"urls": ["stun:stun.example.org", "stun:[2001:db8::1]:19302"]},
    {"urls": ["turn:10.0.0.1:3478?transport=tcp", "turns:turn.example.org"],
     "username": "user@example.org", "credential": "p:ss/w@rd%"},
    {"urls": ["turn:10.0.0.2"], "username": "u", "credential": "c", "credentialType": 1},
    {"urls": ["turn:10.0.0.3"]},
    {"urls": ["stuns:secure.example.org", "http://x", "stun:bad host", "stun:h:99999", "turn:h?evil=1"]}])"));
  EXPECT_EQ(config.stunServer, "stun://stun.example.org:3478");
  EXPECT_EQ(config.turnServers,
            (std::vector<std::string>{"turn://user%40example.org:p%3Ass%2Fw%40rd%25@10.0.0.1:3478?transport=tcp",
                                      "turns://user%40example.org:p%3Ass%2Fw%40rd%25@turn.example.org:5349"}));
  // The second STUN server, OAuth, TURN without credentials, and URLs that do not parse.
  EXPECT_EQ(config.ignored.size(), 8u);
}

TEST(IceServersTest, PercentEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(PercentEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(PercentEncode("a b:@/?#%\xc3\xa9"), "a%20b%3A%40%2F%3F%23%25%C3%A9");
}

TEST(SessionDescriptionTest, JsonRoundTrip) {
  SessionDescription offer{"offer", "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\n"};
  std::string why;
  auto back = SessionDescriptionFromJson(SessionDescriptionToJson(offer), why);
  ASSERT_TRUE(back.has_value()) << why;
  EXPECT_EQ(back->type, "offer");
  EXPECT_EQ(back->sdp, offer.sdp);
  EXPECT_FALSE(SessionDescriptionFromJson(R"({"type": "answer"})", why).has_value());
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(SessionDescriptionFromJson("[1]", why).has_value());
}

}  // namespace
}  // namespace orvane_transport
