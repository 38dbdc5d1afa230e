// The exact "hello" and "register" texts, and the reading of "registered".
#include "tunnel/info.h"

#include <gtest/gtest.h>

namespace vardune::tunnel {
namespace {

using nlohmann::json;

// nlohmann::json keeps object keys sorted by default, which is why every expected text lists its
// members in alphabetical order.
std::string text(const json& j) { return j.dump(); }

// A spec aimed at loopback on the given port, without TLS, which is the base that each register
// case changes.
spec::TunnelSpec port_spec(std::uint16_t port) {
  spec::TunnelSpec spec;
  spec.target = spec::TargetAddr{"127.0.0.1", port, false};
  return spec;
}

// The token member is written whenever the optional holds a value, and left out only for nullopt.
TEST(HelloMessageTest, ExactTexts) {
  EXPECT_EQ(text(hello_message("joiner", std::nullopt)),
            R"({"client":"vardune-cli/0.3.5","role":"joiner","type":"hello","version":1})");
  EXPECT_EQ(text(hello_message("owner", std::string("tok"))),
            R"({"client":"vardune-cli/0.3.5","role":"owner","token":"tok","type":"hello","version":1})");
  EXPECT_EQ(text(hello_message("owner", std::string())),
            R"({"client":"vardune-cli/0.3.5","role":"owner","token":"","type":"hello","version":1})")
      << "an empty token that is given is still sent";
}

// The register text carries name, resume and share as null when they are not set, and adds
// httpMode and policy only when the spec gives them.
TEST(RegisterMessageTest, ExactTexts) {
  struct Case {
    std::function<void(spec::TunnelSpec&, spec::TargetAddr&)> change;
    std::optional<std::string> resume, share;
    std::string expected;
    const char* why;
  };
  // This is the shared start of every policy whose allow lists are empty; "allow" comes first
  // because the keys are sorted.
  const std::string no_rules = R"({"allow":{"countries":[],"ips":[]},)";
  const Case cases[] = {
      {[](spec::TunnelSpec&, spec::TargetAddr&) {}, {}, {},
       R"({"keepHost":false,"mode":"http","name":null,"resume":null,"share":null,"target":"127.0.0.1:3000","type":"register"})",
       "plain tunnel: optional texts null, httpMode and policy left out"},
      {[](spec::TunnelSpec& s, spec::TargetAddr&) {
         // The spec's kind is written as "mode", and setting http_mode is what makes "httpMode"
         // appear.
         s.name = "shop";
         s.http_mode = "subdomain";
         s.kind = "tcp";
         s.keep_host = true;
       },
       std::string("rt-1"), std::string("code-1"),
       R"({"httpMode":"subdomain","keepHost":true,"mode":"tcp","name":"shop","resume":"rt-1","share":"code-1","target":"127.0.0.1:3000","type":"register"})",
       "name, mode, resume and share"},
      {[](spec::TunnelSpec& s, spec::TargetAddr&) { s.access.require_login = true; }, {}, {},
       R"({"keepHost":false,"mode":"http","name":null,"policy":)" + no_rules +
           R"("auth":"vardune","block":{"categories":[],"countries":[],"ips":[]},"password":null},"resume":null,"share":null,"target":"127.0.0.1:3000","type":"register"})",
       "login alone gives a policy with empty lists"},
      {[](spec::TunnelSpec& s, spec::TargetAddr&) { s.access.password = "p\"w"; }, {}, {},
       R"({"keepHost":false,"mode":"http","name":null,"policy":)" + no_rules +
           R"("auth":"password","block":{"categories":[],"countries":[],"ips":[]},"password":"p\"w"},"resume":null,"share":null,"target":"127.0.0.1:3000","type":"register"})",
       "password, escaped"},
      {[](spec::TunnelSpec& s, spec::TargetAddr&) {
         s.access.password = "pw";
         s.access.require_login = true;
       },
       {}, {},
       R"({"keepHost":false,"mode":"http","name":null,"policy":)" + no_rules +
           R"("auth":"vardune","block":{"categories":[],"countries":[],"ips":[]},"password":"pw"},"resume":null,"share":null,"target":"127.0.0.1:3000","type":"register"})",
       "login wins over a password, which still travels"},
      {[](spec::TunnelSpec& s, spec::TargetAddr&) { s.access.rules.allow_countries = {"DE"}; }, {}, {},
       R"({"keepHost":false,"mode":"http","name":null,"policy":{"allow":{"countries":["DE"],"ips":[]},"auth":"none","block":{"categories":[],"countries":[],"ips":[]},"password":null},"resume":null,"share":null,"target":"127.0.0.1:3000","type":"register"})",
       "one country: auth none"},
      {[](spec::TunnelSpec& s, spec::TargetAddr&) {
         // The rules are set in the order allow ips, allow countries, block ips, block countries,
         // block categories, as the expected text shows; each list keeps its given order.
         s.access.rules = {{"10.0.0.0/8", "1.2.3.4"}, {"DE", "AT"}, {"5.6.7.8"}, {"RU"}, {"tor", "vpn"}};
       },
       {}, {},
       R"({"keepHost":false,"mode":"http","name":null,"policy":{"allow":{"countries":["DE","AT"],"ips":["10.0.0.0/8","1.2.3.4"]},"auth":"none","block":{"categories":["tor","vpn"],"countries":["RU"],"ips":["5.6.7.8"]},"password":null},"resume":null,"share":null,"target":"127.0.0.1:3000","type":"register"})",
       "every list, each in its given order"},
      {[](spec::TunnelSpec&, spec::TargetAddr& t) { t = {"::1", 8080, false}; }, {}, {},
       R"({"keepHost":false,"mode":"http","name":null,"resume":null,"share":null,"target":"[::1]:8080","type":"register"})",
       "IPv6 host bracketed"},
      {[](spec::TunnelSpec&, spec::TargetAddr& t) { t = {"localhost", 443, true}; }, {}, {},
       R"({"keepHost":false,"mode":"http","name":null,"resume":null,"share":null,"target":"localhost:443","type":"register"})",
       "TLS flag not sent, no scheme"},
      {[](spec::TunnelSpec& s, spec::TargetAddr&) { s.name = "caf\xC3\xA9\x01"; }, {}, {},
       R"({"keepHost":false,"mode":"http","name":"café\u0001","resume":null,"share":null,"target":"127.0.0.1:3000","type":"register"})",
       "UTF-8 written as is, control characters escaped"},
  };
  // Only the target argument is written, not spec.target, so a case that changes just t, such as
  // [::1]:8080, changes the sent address.
  for (const auto& c : cases) {
    spec::TunnelSpec spec = port_spec(3000);
    spec::TargetAddr target{"127.0.0.1", 3000, false};
    c.change(spec, target);
    EXPECT_EQ(text(register_message(spec, target, c.resume, c.share)), c.expected) << c.why;
  }
}

// Strings are read only where strings are expected. Non-string entries in customUrls are dropped,
// and unknown members such as "extra" are ignored.
TEST(ReadRegisteredTest, Fields) {
  auto got = read_registered(json::parse(R"({"type":"registered","id":"t1","url":"https://x","shareCode":"s",
      "connectUrl":"https://x/c","customUrls":["a",5,null,"b"],"persistent":true,"access":"open",
      "resumeToken":"r","extra":1})"));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->info, (TunnelInfo{"t1", "https://x", "s", "https://x/c", {"a", "b"}, true, "open"}));
  EXPECT_EQ(got->resume_token, "r");

  // An empty resume token is still accepted, since only a missing or non-string token is refused.
  auto bare = read_registered(json::parse(R"({"id":"t2","customUrls":"a","persistent":"true","url":5,"resumeToken":""})"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->info, (TunnelInfo{"t2", {}, {}, {}, {}, false, {}}))
      << "mistyped members fall back: string customUrls, string persistent, numeric url";
  EXPECT_EQ(bare->resume_token, "");
}

// The id is checked before the token, so a numeric id fails on the id even when a token is
// present; a null token counts as missing.
TEST(ReadRegisteredTest, Refused) {
  struct Case {
    const char* message;
    const char* error;
    const char* why;
  };
  const Case cases[] = {
      {R"({"resumeToken":"r"})", "registered without id", "no id"},
      {R"({"id":7,"resumeToken":"r"})", "registered without id", "numeric id, even with a token"},
      {R"(["id","r"])", "registered without id", "not an object"},
      {R"("registered")", "registered without id", "a bare string"},
      {R"({"id":"t","customUrls":[1]})", "registered without resume token", "no token"},
      {R"({"id":"t","resumeToken":null})", "registered without resume token", "null token"},
  };
  for (const auto& c : cases) {
    auto got = read_registered(json::parse(c.message));
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_EQ(got.error().to_string(), c.error) << c.why;
  }
}

}  // namespace
}  // namespace vardune::tunnel
