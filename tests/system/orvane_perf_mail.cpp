/*
 * Sends log mails to a local SMTP server and checks both what arrives and what is refused.
 * MailTest starts the server with StartServer, describes it in the settings with UseServer, then
 * calls SendLogs and reads the delivered messages back. The refusal tests expect an error and an
 * empty mailbox, so a mail that slipped out in spite of an error would be noticed. The last two
 * tests call SendMail directly with a hand-filled MailServer and need no settings file.
 */
#include "orvane_perf/mail.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "fixtures/common/scoped_home.h"
#include "fixtures/common/test_ca.h"
#include "fixtures/mail/smtp_fixture.h"
#include "orvane_perf/log.h"

namespace orvane_perf {
namespace {

namespace fs = std::filesystem;
using qox_test::ScopedHome;
using qox_test::SmtpOptions;
using qox_test::SmtpServer;
using qox_test::WriteMailSettings;

constexpr char kAccount[] = "logs@example.test";
// Also searched for in failure descriptions, which must not contain it.
constexpr char kPassword[] = "correct horse battery staple";

class MailTest : public ::testing::Test {
 protected:
  // Fills in the usual login only when the caller gave no user, so a test can set up a server
  // whose password differs from the one in the settings.
  bool StartServer(SmtpOptions options = {}) {
    options.dir = home_.path() / "smtp";
    if (options.user.empty()) {
      options.user = kAccount;
      options.password = kPassword;
    }
    return smtp_.Start(options);
  }
  // Kept apart from StartServer so that a test can run the server with missing, incomplete or
  // mismatched settings.
  void UseServer(const fs::path& caFile, const std::string& host = "localhost") {
    WriteMailSettings(home_.path(), smtp_, kAccount, kPassword, caFile, host);
  }

  ScopedHome home_;
  SmtpServer smtp_;
};

// A log text that exercises the body encoding: long lines, '=', line-end blanks,
// tabs, UTF-8, a leading dot, a lone carriage return.
std::string AwkwardLogText() {
  std::string text;
  text += "2024/03/05 14:07:09 Logging to /home/u/.qox/Logs/run\n";
  // 20 + 200 + 1 + 100 = 321 characters before the line feed, so quoted-printable has to break it
  // softly, and the '=' in the middle has to be escaped.
  text += "2024/03/05 14:07:10 " + std::string(200, 'x') + "=" + std::string(100, 'y') + "\n";
  text += "2024/03/05 14:07:11 key=value; trailing blanks   \n";
  text += "2024/03/05 14:07:12 tab\tinside and at the end\t\n";
  // Each '=' becomes the three characters "=3D", so this run alone grows from 70 to 210 and the
  // breaks must not fall inside an escape.
  text += "2024/03/05 14:07:13 Grüße, 日本語, emoji 🚀 " + std::string(70, '=') + "\n";
  text += ".a line starting with a dot\n";
  // A line holding only a dot ends the message in SMTP, so it arrives intact only if the dot is
  // escaped on the way.
  text += ".\n";
  text += "carriage\rreturn\n";
  text += "\n";
  text += "2024/03/05 14:07:14 last line\n";
  return text;
}

TEST_F(MailTest, SendLogsDeliversTheWholeTextAsOnePlainTextMail) {
  ASSERT_TRUE(StartServer());
  UseServer(smtp_.caFile());
  const std::string text = AwkwardLogText();

  ASSERT_EQ(SendLogs("a/b", "default", text), nullptr);

  std::vector<nlohmann::json> mails = smtp_.Messages();
  ASSERT_EQ(mails.size(), 1u);
  const nlohmann::json& m = mails[0];
  EXPECT_EQ(m["mail_from"], kAccount);
  EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({kAccount}));
  EXPECT_EQ(m["auth_user"], kAccount);
  EXPECT_EQ(m["from"], kAccount);
  EXPECT_EQ(m["to"], kAccount);
  EXPECT_EQ(m["subject"], "default-a/b");
  EXPECT_EQ(m["content_type"], "text/plain");
  EXPECT_EQ(m["charset"], "utf-8");
  EXPECT_EQ(m["transfer_encoding"], "quoted-printable");
  EXPECT_FALSE(m["is_multipart"].get<bool>());
  // Compared as a whole: trailing blanks, the empty line and the lone carriage return must all
  // survive encoding and decoding.
  EXPECT_EQ(m["body"], text);

  // Every body line of the raw mail keeps the quoted-printable limit.
  std::ifstream raw(home_.path() / "smtp/messages/0001.eml", std::ios::binary);
  std::string line;
  bool inBody = false;
  while (std::getline(raw, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (inBody) {
      EXPECT_LE(line.size(), 76u) << line;
    }
    // Set after the length check, so the headers and the blank line that ends them are not
    // measured and checking starts with the first body line.
    if (line.empty()) inBody = true;
  }
}

TEST_F(MailTest, SubjectsThatNeedItAreSentAsEncodedWords) {
  ASSERT_TRUE(StartServer());
  UseServer(smtp_.caFile());
  // An encoded word may hold at most 75 characters, so the long non-ASCII names need several,
  // split between whole characters. The last name is plain ASCII but has to be encoded too, or a
  // reader could take "=?like?=" for encoding.
  const std::string names[] = {
      "",
      "plain",
      "Протокол/日本語 run",
      std::string(120, 'n'),
      "Grüße " + std::string(40, 'u') + " 🚀 " + std::string(30, 'v'),
      "looks =?like?= an encoded word",
  };
  for (const std::string& name : names) ASSERT_EQ(SendLogs(name, "default", "x\n"), nullptr) << name;

  std::vector<nlohmann::json> mails = smtp_.Messages();
  ASSERT_EQ(mails.size(), std::size(names));
  for (size_t i = 0; i < mails.size(); ++i) EXPECT_EQ(mails[i]["subject"], "default-" + names[i]);
}

TEST_F(MailTest, MailOutIsOffWithoutAccountOrServer) {
  ASSERT_TRUE(StartServer());
  // No settings file at all.
  EXPECT_EQ(SendLogs("run", "default", "text\n"), nullptr);
  // A server but no account, and an account but no server.
  fs::create_directories(home_.path() / ".qox");
  // PORT is replaced by the running server's port, so only the missing server or account can keep
  // the mail from being sent.
  for (const char* settings : {R"({"mail_server": "localhost", "mail_port": PORT})",
                               R"({"mail_account": "logs@example.test", "mail_port": PORT})"}) {
    std::string s = settings;
    s.replace(s.find("PORT"), 4, std::to_string(smtp_.port()));
    std::ofstream(home_.path() / ".qox/settings.json", std::ios::trunc) << s;
    // Mail being switched off counts as success; the empty mailbox at the end shows that nothing
    // was sent.
    EXPECT_EQ(SendLogs("run", "default", "text\n"), nullptr) << s;
  }
  EXPECT_TRUE(smtp_.Messages().empty());
}

TEST_F(MailTest, RefusesServersItCannotTrust) {
  // A second, unrelated CA.
  const fs::path otherCa = home_.path() / "other-ca";
  ASSERT_TRUE(qox_test::MakeTestCa(otherCa));
  // The generated certificate names only example.test, so "localhost" does not match it.
  SmtpOptions o;
  o.certHosts = "example.test";
  ASSERT_TRUE(StartServer(o));
  // The last two rows use the server's own CA, so the certificate chain is valid and only the host
  // name can be the reason for the failure.
  struct Case {
    const char* what;
    fs::path ca;
    std::string host;
  } cases[] = {
      {"certificate from an unrelated CA", otherCa / "ca.pem", "localhost"},
      {"certificate checked against the system's roots", "", "localhost"},
      {"host name not in the certificate", smtp_.caFile(), "localhost"},
      {"host name not in the certificate (address)", smtp_.caFile(), "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseServer(c.ca, c.host);
    orvane_error::Error err = SendLogs("run", "default", "text\n");
    ASSERT_TRUE(orvane_error::IsFailure(err));
    EXPECT_EQ(err->description().find(kPassword), std::string::npos);
  }
  EXPECT_TRUE(smtp_.Messages().empty());
}

TEST_F(MailTest, RefusesAServerWithoutStartTls) {
  SmtpOptions o;
  // Sending must fail here instead of continuing over an unencrypted connection.
  o.noTls = true;
  ASSERT_TRUE(StartServer(o));
  UseServer(smtp_.caFile());
  EXPECT_TRUE(orvane_error::IsFailure(SendLogs("run", "default", "text\n")));
  EXPECT_TRUE(smtp_.Messages().empty());
}

TEST_F(MailTest, WrongPasswordIsAFailureThatDoesNotShowThePassword) {
  SmtpOptions o;
  // Setting the user stops StartServer from filling in kPassword, so the password in the settings
  // is wrong for this server.
  o.user = kAccount; o.password = "another password";
  ASSERT_TRUE(StartServer(o));
  UseServer(smtp_.caFile());
  orvane_error::Error err = SendLogs("run", "default", "text\n");
  ASSERT_TRUE(orvane_error::IsFailure(err));
  EXPECT_EQ(err->description().find(kPassword), std::string::npos) << err->description();
  EXPECT_TRUE(smtp_.Messages().empty());
}

TEST_F(MailTest, PasswordFileMustBeOwnerOnly) {
  ASSERT_TRUE(StartServer());
  UseServer(smtp_.caFile());
  ::chmod((home_.path() / ".qox/mail.password").c_str(), 0644);
  // The password itself is right; only mode 0644, which lets group and others read the file, leads
  // to the refusal.
  orvane_error::Error err = SendLogs("run", "default", "text\n");
  ASSERT_TRUE(orvane_error::IsFailure(err));
  EXPECT_NE(err->description().find("group and others must have no permission"), std::string::npos);
  EXPECT_TRUE(smtp_.Messages().empty());
}

TEST_F(MailTest, ConnectsOnceMoreWhenTheFirstSendCommandFindsTheConnectionClosed) {
  SmtpOptions o;
  // One drop is covered by the single reconnect: the first connection is lost and the second
  // delivers, exactly once.
  o.dropMailFrom = 1;
  ASSERT_TRUE(StartServer(o));
  UseServer(smtp_.caFile());
  ASSERT_EQ(SendLogs("run", "default", "after a drop\n"), nullptr);
  std::vector<nlohmann::json> mails = smtp_.Messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["body"], "after a drop\n");
}

TEST_F(MailTest, ConnectsOnlyOnceMore) {
  SmtpOptions o;
  // Two drops use up the first connection and the one reconnect, so the call fails instead of
  // trying a third time.
  o.dropMailFrom = 2;
  ASSERT_TRUE(StartServer(o));
  UseServer(smtp_.caFile());
  EXPECT_TRUE(orvane_error::IsFailure(SendLogs("run", "default", "text\n")));
  EXPECT_TRUE(smtp_.Messages().empty());
}

// A peer that completes the TCP handshake (the kernel does) but never greets.
TEST(MailDeadlineTest, ASilentServerEndsTheHandshakeStepInTime) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back below.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  MailServer server;
  server.host = "127.0.0.1";
  server.port = ntohs(addr.sin_port);
  server.account = kAccount;
  server.password = kPassword;
  // Short limits keep the test quick; the connection itself succeeds, so the time runs out while
  // waiting for the greeting.
  server.timeouts = {std::chrono::milliseconds(1000), std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  orvane_error::Error err = SendMail(server, BuildMail(kAccount, "default-run", "x\n", 0));
  ::close(fd);
  ASSERT_TRUE(orvane_error::IsFailure(err));
  EXPECT_NE(err->description().find("greeting, STARTTLS and login timed out"), std::string::npos)
      << err->description();
}

TEST(MailCheckTest, RefusesAccountsAndHostsThatWouldChangeTheExchange) {
  // Line breaks in an account could add headers or commands, and '/' or '@' in a host could change
  // where a URL points. The remaining rows are empty or not exactly one plain address.
  struct Case {
    const char* host;
    const char* account;
  } cases[] = {
      {"localhost", "logs@example.test\r\nBcc: victim@example.test"},
      {"localhost", "Logs <logs@example.test>"},
      {"localhost", "no-at-sign"},
      {"localhost", "two@at@signs"},
      {"localhost", ""},
      {"localhost/path", "logs@example.test"},
      {"user@localhost", "logs@example.test"},
      {"", "logs@example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.account);
    MailServer server;
    server.host = c.host;
    server.account = c.account;
    // Port 9 (discard) is never reached: the checks come first.
    server.port = 9;
    EXPECT_TRUE(orvane_error::IsFailure(SendMail(server, "x")));
  }
}

}  // namespace
}  // namespace orvane_perf
