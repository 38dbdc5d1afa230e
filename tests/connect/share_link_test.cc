// Share links: the forms, the server precedence (--server, then the link, then the settings)
// and every message, with the order in which the faults of one text are reported.
#include "connect/share_link.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scoped_env.h"
#include "support/settings_home.h"

namespace vardune::connect {
namespace {

// 31 characters; the name is the code minus its last 26, here "demo-".
const std::string kCode = "demo-0123456789abcdefghijklmnop";  // 4 + 27 characters
const std::string kName = "demo-";
// These two pieces enclose the host the link would connect to in the user-name message.
const std::string kUserName = "The server in that link carries a user name before \"@\": it would connect to ";
const std::string kRefused = ". No vardune server needs one, so the link is refused";

// A non-empty error means the case must fail with exactly that text; otherwise code and
// want_server are checked.
struct Case {
  std::string link;
  std::optional<std::string> server;  // --server
  // Expected: either an error message, or the code and server (the name follows from the code).
  std::string error;
  std::string code;
  std::string want_server;
  const char* why;
};

void check(const Case& c) {
  const auto got = parse_share_link(c.link, c.server);
  if (!c.error.empty()) {
    // On an unexpected success the code obtained is printed.
    ASSERT_FALSE(got.ok()) << c.why << ": \"" << c.link << "\" gave code " << got->code;
    EXPECT_EQ(got.error().to_string(), c.error) << c.why << ": \"" << c.link << "\"";
    return;
  }
  ASSERT_TRUE(got.ok()) << c.why << ": \"" << c.link << "\": " << got.error().to_string();
  EXPECT_EQ(got->code, c.code) << c.why;
  // The name is the code without its last 26 characters: 5 for kCode ("demo-"), 1 for a
  // 27-character code.
  EXPECT_EQ(got->name, c.code.substr(0, c.code.size() - 26)) << c.why;
  EXPECT_EQ(got->server, c.want_server) << c.why << ": \"" << c.link << "\"";
}

TEST(ShareLinkTest, FormsAndMessagesWithoutSettings) {
  // A fresh settings folder with no stored server and no VARDUNE_SERVER, so only the link and
  // --server can supply one.
  testing::SettingsHome home;
  // The shortest length accepted in these cases; 26 is refused as too short.
  const std::string k27(27, 'a');
  const Case cases[] = {
      {"  https://relay.example/@vardune/connect/" + kCode + "/ \n", {}, "", kCode, "https://relay.example",
       "web link with blanks and a trailing slash"},
      {"http://relay.example:8443/x/" + kCode, {}, "", kCode, "http://relay.example:8443",
       "the port stays in the server; any path works"},
      {"http://u@relay.example:8443/x/" + kCode, {}, kUserName + "relay.example:8443" + kRefused, "", "",
       "a user name in a web link's server"},
      {"vardune://connect/" + kCode + "?server=http%3A%2F%2Frelay.example.com-login%40127.0.0.1%3A46031", {},
       kUserName + "127.0.0.1:46031" + kRefused, "", "", "a user name in a scheme link's decoded server"},
      {"http://u@relay.example/abc_", {}, kUserName + "relay.example" + kRefused, "", "",
       "the user name is reported before the code's faults"},
      {"vardune://connect/" + kCode + "?server=http://u%40a&server=http://b", {}, "", kCode, "http://b",
       "only the server that wins is looked at"},
      {"https://relay.example//" + kCode + "//", {}, "", kCode, "https://relay.example", "empty pieces skipped"},
      {"https:///" + kCode, {}, "\"https:///" + kCode + "\" has no server in it", "", "", "empty host"},
      {" https://relay.example ", {}, "\"https://relay.example\" has no share code in it", "", "",
       "only a host, quoted trimmed"},
      {"https://relay.example/", {}, "\"https://relay.example/\" has no share code in it", "", "",
       "a host and a slash"},
      {"https://relay.example/" + kCode + "?x=1", {}, "The share code must be alphanumeric", "", "",
       "a query stays part of the code"},
      {"HTTPS://Relay.example/" + kCode, {}, "", kCode, "https://Relay.example",
       "the scheme in any case, read lower-case"},
      {"vardune://connect/" + kCode + "?server=HTTP%3A%2F%2Frelay.example", {}, "", kCode, "http://relay.example",
       "a scheme link's server in capitals"},
      {k27, {"FTP://relay.example"},
       "That URL begins with \"FTP://\": a vardune server is reached over https:// or http://", "", "",
       "--server of another scheme"},
      {k27, {"http://u@relay.example"},
       "That URL carries a user name before \"@\": it would connect to relay.example. No vardune server needs one, "
       "so the URL is refused",
       "", "", "--server is typed: \"that URL\""},
      {"vardune://connect/" + kCode + "?server=https%3A%2F%2Frelay.example%2F", {}, "", kCode,
       "https://relay.example", "scheme link: decoded server loses its trailing slash"},
      {"vardune://" + kCode + "?server=http://a&server=http://b", {}, "", kCode, "http://b",
       "no 'connect', and the last server piece wins"},
      {"vardune://connectconnect//" + kCode + "/?servers=x&server&server=https://a", {}, "", kCode,
       "https://a", "repeated 'connect'; other keys and pieces without '=' are skipped"},
      {"vardune://connect/" + kCode + "?server=ftp://a&server=https://b", {},
       "The server in that link is not an http(s) address", "", "", "pieces are read in order"},
      {"vardune://connect/", {}, "That link carries no share code", "", "", "nothing after connect"},
      {"vardune://connect", {}, "That link carries no share code", "", "", "nothing at all"},
      {"vardune://connect/?server=ftp://a", {}, "That link carries no share code", "", "",
       "the missing code is reported before the server"},
      {"vardune://connect/" + kCode + "%41", {}, "The share code must be alphanumeric", "", "",
       "the code is not decoded"},
      {k27, {}, "No server in that code. Paste the whole link, or use --server <url>", "", "",
       "bare code, nothing configured"},
      {k27, {" relay.example/ "}, "", k27, "https://relay.example", "--server is normalised"},
      {"https://link.example/" + kCode, {"http://flag.example"}, "", kCode, "http://flag.example",
       "--server beats the link"},
      {std::string(26, 'a'), {"x"}, "That share code is too short", "", "", "26 characters"},
      {"abc_" + k27, {"x"}, "The share code must be alphanumeric", "", "", "an underscore"},
      {"\xC3\xA9" + k27, {"x"}, "The share code must be alphanumeric", "", "", "a non-ASCII letter"},
      {"a_c", {"x"}, "The share code must be alphanumeric", "", "", "a character fault beats the length"},
      {"", {"x"}, "The share code must be alphanumeric", "", "", "empty"},
      {" \t ", {"x"}, "The share code must be alphanumeric", "", "", "blank"},
      {" vardune://invite/tok?server=https%3A%2F%2Fa ", {},
       "That is an invite link. Run `vardune login  vardune://invite/tok?server=https%3A%2F%2Fa ` instead", "", "",
       "invite link quoted exactly as typed"},
      {"https://a.example/@vardune/invite/tok", {"x"},
       "That is an invite link. Run `vardune login https://a.example/@vardune/invite/tok` instead", "", "",
       "web invite link"},
  };
  // An ASSERT inside check returns only from check, so the remaining cases still run after one
  // fails.
  for (const auto& c : cases) check(c);
}

TEST(ShareLinkTest, SettingsGiveTheServerOfABareCode) {
  testing::SettingsHome home;
  const std::string k27(27, 'b');
  // Written verbatim as config.json, with server_url naming the stored server.
  home.write_config(R"({"server_url":"https://stored.example","device_token":null,"accept_invalid_certs":false,)"
                    R"("update_checked_at":0,"update_latest":null})");
  check({k27, {}, "", k27, "https://stored.example", "the stored server"});
  check({"https://link.example/" + k27, {}, "", k27, "https://link.example", "the link beats the settings"});
  const testing::ScopedEnv server("VARDUNE_SERVER", "env.example/");
  check({k27, {}, "", k27, "https://env.example", "the environment beats the stored server"});
}

TEST(ShareLinkTest, UnreadableSettingsFailOnlyAfterTheCodeChecks) {
  testing::SettingsHome home;
  home.write_config("{not json");
  // The link itself names a server, yet the broken config still fails the parse, so the settings
  // are read even then.
  const auto broken = parse_share_link("https://a.example/" + std::string(27, 'c'), std::nullopt);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().to_string().starts_with("Failed to parse config")) << broken.error().to_string();
  // With a short code the code check fails first, so its message wins over the config fault.
  const auto short_code = parse_share_link("https://a.example/abc", std::nullopt);
  ASSERT_FALSE(short_code.ok());
  EXPECT_EQ(short_code.error().to_string(), "That share code is too short");
}

}  // namespace
}  // namespace vardune::connect
