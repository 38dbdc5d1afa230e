/*
 * Checks how http_spec, serve_spec and tcp_spec validate parsed command lines and fill a
 * spec::TunnelSpec. Each case first runs the real argument parser through spec_of, so only what
 * the parser accepts reaches the builders. The first test gives two or more faults at once and
 * pins which message wins: the target before the forwarding style before the access rules, and
 * both the rules and the password policy before shaping. The second test checks the fields of
 * accepted specs for each tunnel command.
 */
#include "cli/tunnel_args.h"

#include <gtest/gtest.h>

#include "command/parse.h"

namespace vardune::cli {
namespace {

// Parses a real command line, so the test also covers what the parser hands on.
Result<spec::TunnelSpec> spec_of(std::vector<std::string> args) {
  // parse_args expects the program name in front, as argv has it.
  args.insert(args.begin(), "vardune");
  command::ParseOutcome parsed = command::parse_args(args);
  // A parser refusal becomes an error too, so a case meant for the builders still fails visibly if
  // the parser rejects it first.
  if (!parsed.cli) return Error("parse failed: " + parsed.err);
  auto& v = parsed.cli->command.value;
  // Dispatch on the parsed variant: each tunnel command has its own builder, and any other command
  // yields an error.
  if (auto* h = std::get_if<command::Commands::Http>(&v)) return http_spec(*h);
  if (auto* s = std::get_if<command::Commands::Serve>(&v)) return serve_spec(*s);
  if (auto* t = std::get_if<command::Commands::Tcp>(&v)) return tcp_spec(*t);
  return Error("not a tunnel command");
}

// The parser accepts port 0 for connect, but the tunnel builders refuse it in a target, over tcp
// and in a route. The country check reports its input upper-cased, as "GERMANY" shows.
TEST(TunnelArgsTest, TheFirstFailingStepWins) {
  const struct {
    std::vector<std::string> args;
    const char* error;
    const char* reason;
  } cases[] = {
      {{"http", "3000", "--password", "x", "--require-login"}, "Use either --password or --require-login, not both",
       "the exclusive pair"},
      {{"serve", ".", "--password", "", "--require-login"}, "Use either --password or --require-login, not both",
       "an empty password still counts"},
      {{"http", "3000", "--block", "foo", "--latency", "abc"}, "\"foo\" is not one of tor, vpn, datacenter, blocklist",
       "access rules come before shaping"},
      {{"http", "nope:x", "--block", "foo"}, "Invalid port in \"nope:x\": invalid digit found in string", "the target comes before the rules"},
      {{"http", "3000", "--block", "tor", "--password", "p", "--require-login", "--loss", "200"},
       "Use either --password or --require-login, not both", "the policy comes before shaping"},
      {{"tcp", "5432", "--allow-country", "Germany"}, "\"GERMANY\" is not a country code", "tcp checks rules too"},
      {{"tcp", "5432", "--loss", "200"}, "Loss must be between 0 and 100 percent", "shaping is checked last"},
      {{"http", "0"}, "Invalid port in \"0\": use a port from 1 to 65535", "port 0 reaches no service"},
      {{"tcp", "localhost:0"}, "Invalid port in \"localhost:0\": use a port from 1 to 65535", "nor over tcp"},
      {{"http", "3000", "--route", "/api=0"}, "Invalid port in \"0\": use a port from 1 to 65535", "nor in a route"},
      {{"http", "3000", "--mode", "paths"}, "\"paths\" is not a forwarding style: use --mode path or --mode subdomain",
       "an unknown forwarding style"},
      {{"serve", ".", "--mode", ""}, "\"\" is not a forwarding style: use --mode path or --mode subdomain",
       "an empty one, for serve too"},
      {{"http", "0", "--mode", "x"}, "Invalid port in \"0\": use a port from 1 to 65535", "the target comes first"},
      {{"http", "3000", "--mode", "x", "--block", "foo"},
       "\"x\" is not a forwarding style: use --mode path or --mode subdomain", "the style comes before the rules"},
      {{"http", "3000", "--allow", "10.0.0.0/8,office"},
       "\"office\" is not an IP address or range (such as 203.0.113.5 or 10.0.0.0/8)", "an allow that is no network"},
      {{"tcp", "5432", "--block-ip", "10.0.0.0/40"},
       "\"10.0.0.0/40\" is not an IP address or range (such as 203.0.113.5 or 10.0.0.0/8)", "nor a blocked one"},
      {{"http", "3000", "--password", ""}, "The password is empty: give one, or leave the password out",
       "an empty password"},
      {{"serve", ".", "--password", "", "--latency", "x"}, "The password is empty: give one, or leave the password out",
       "the policy comes before shaping"},
  };
  for (const auto& c : cases) {
    Result<spec::TunnelSpec> spec = spec_of(c.args);
    // ASSERT ends the test at the first case that unexpectedly builds, before error() is read.
    ASSERT_FALSE(spec.ok()) << c.reason;
    // The full message text is compared, so a change in wording or in which check runs first shows
    // here.
    EXPECT_EQ(spec.error().to_string(), c.error) << c.reason;
  }
}

TEST(TunnelArgsTest, FieldsOfEachCommand) {
  Result<spec::TunnelSpec> tcp = spec_of({"tcp", "5432", "--name", "db"});
  ASSERT_TRUE(tcp.ok()) << tcp.error().to_string();
  EXPECT_EQ(tcp->kind, "tcp");
  EXPECT_EQ(tcp->name, "db");
  // A bare port becomes a target on 127.0.0.1.
  EXPECT_EQ(tcp->target, spec::Target(spec::TargetAddr{"127.0.0.1", 5432, false}));
  EXPECT_FALSE(tcp->http_mode.has_value());
  EXPECT_FALSE(tcp->keep_host);
  // With no rules, password or login, the access record equals a default one. With no shaping
  // options, shape.is_none() holds.
  EXPECT_EQ(tcp->access, spec::Access{});
  EXPECT_TRUE(tcp->shape.is_none());

  // One http line sets the style, keep-host, an allow list, a password and a latency together.
  Result<spec::TunnelSpec> http =
      spec_of({"http", "8080", "--mode", "subdomain", "--keep-host", "--allow", "10.0.0.0/8, ::1", "--password",
               "pw", "--latency", "100ms"});
  ASSERT_TRUE(http.ok()) << http.error().to_string();
  EXPECT_EQ(http->kind, "http");
  EXPECT_EQ(http->http_mode, "subdomain");
  EXPECT_TRUE(http->keep_host);
  EXPECT_EQ(http->access.rules.allow, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
  EXPECT_EQ(http->access.password, "pw");
  // The latency text "100ms" is read into a millisecond duration.
  EXPECT_EQ(http->shape.latency, std::chrono::milliseconds(100));

  // --mode is matched without regard to case and stored lower-cased.
  Result<spec::TunnelSpec> path = spec_of({"http", "8080", "--mode", "PATH"});
  ASSERT_TRUE(path.ok()) << path.error().to_string();
  EXPECT_EQ(path->http_mode, "path") << "the style in any case, sent as the server knows it";

  // serve with no folder targets ".", builds an http tunnel and does not keep the host.
  Result<spec::TunnelSpec> serve = spec_of({"serve", "--require-login"});
  ASSERT_TRUE(serve.ok()) << serve.error().to_string();
  EXPECT_EQ(serve->kind, "http");
  EXPECT_EQ(serve->target, spec::Target(spec::Folder{"."}));
  EXPECT_TRUE(serve->access.require_login);
  EXPECT_FALSE(serve->keep_host);
}

}  // namespace
}  // namespace vardune::cli
