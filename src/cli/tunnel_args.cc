/*
 * Turns the parsed http, serve and tcp options into a TunnelSpec. Each entry point checks its own
 * target and, for http and serve, the forwarding style, then fills its command-specific fields. It
 * then hands off to finish, which adds the access rules, the password/login policy and the
 * shaping. The first failing step's error is returned as it is, and no later step runs.
 */
#include "cli/tunnel_args.h"

#include "access/rules.h"
#include "base/unicode.h"
#include "shape/spec.h"
#include "spec/target.h"

namespace vardune::cli {
namespace {

// The server knows two forwarding styles; anything else would be refused by it only after the
// tunnel has connected, or taken as its own setting.
Result<std::optional<std::string>> http_mode(const std::optional<std::string>& mode) {
  // An absent --mode is not an error: the spec's mode simply stays empty.
  if (!mode) return std::optional<std::string>();
  std::string style = unicode::to_lower(*mode);
  // The check runs on the lower-cased text, so "Subdomain" passes and is stored as "subdomain",
  // while the message quotes the text as the user typed it.
  if (style != "path" && style != "subdomain") {
    return Error(quoted_for_message(*mode) + " is not a forwarding style: use --mode path or --mode subdomain");
  }
  return std::optional(std::move(style));
}

Result<spec::AccessRules> rules_of(const command::RuleArgs& r) {
  return access::rules(r.allow, r.allow_country, r.block_ip, r.block_country, r.block);
}

Result<spec::Shaping> shaping_of(const command::ShapeArgs& s) {
  return shape::from_args(shape::ShapeArgs{s.latency, s.jitter, s.bandwidth, s.loss});
}

// The steps after the target, shared by the three commands. `policy` is false for tcp, which
// has neither a password nor a login requirement.
Result<spec::TunnelSpec> finish(spec::Target target, const command::RuleArgs& rule_args,
                                  const std::optional<std::string>& password, bool require_login, bool policy,
                                  const command::ShapeArgs& shape_args, spec::TunnelSpec spec) {
  // The rules are built first because access::policy takes ownership of them, so a bad rule is
  // reported before any password or login problem.
  Result<spec::AccessRules> rules = rules_of(rule_args);
  if (!rules) return std::move(rules).error();
  if (policy) {
    Result<spec::Access> access = access::policy(std::move(*rules), password, require_login);
    if (!access) return std::move(access).error();
    spec.access = std::move(*access);
  } else {
    // The tcp path keeps only the rules and skips the policy step entirely.
    spec.access = spec::Access{.rules = std::move(*rules)};
  }
  spec.target = std::move(target);
  // Shaping is checked last, after the access and target fields have already been set on the spec.
  Result<spec::Shaping> shaping = shaping_of(shape_args);
  if (!shaping) return std::move(shaping).error();
  spec.shape = std::move(*shaping);
  return spec;
}

}  // namespace

Result<spec::TunnelSpec> http_spec(const command::Commands::Http& a) {
  Result<spec::Target> target = spec::http_target(a.target, a.route);
  if (!target) return std::move(target).error();
  Result<std::optional<std::string>> mode = http_mode(a.mode);
  if (!mode) return std::move(mode).error();
  spec::TunnelSpec spec;
  spec.http_mode = std::move(*mode);
  spec.name = a.name;
  spec.kind = "http";
  // Only http copies keep_host from a flag; serve and tcp leave the spec's default.
  spec.keep_host = a.keep_host;
  return finish(std::move(*target), a.rules, a.password, a.require_login, true, a.shaping, std::move(spec));
}

Result<spec::TunnelSpec> serve_spec(const command::Commands::Serve& a) {
  Result<spec::Target> target = spec::serve_target(a.dir);
  if (!target) return std::move(target).error();
  Result<std::optional<std::string>> mode = http_mode(a.mode);
  if (!mode) return std::move(mode).error();
  spec::TunnelSpec spec;
  spec.http_mode = std::move(*mode);
  spec.name = a.name;
  spec.kind = "http";
  return finish(std::move(*target), a.rules, a.password, a.require_login, true, a.shaping, std::move(spec));
}

Result<spec::TunnelSpec> tcp_spec(const command::Commands::Tcp& a) {
  Result<spec::TargetAddr> addr = spec::parse_target(a.target);
  if (!addr) return std::move(addr).error();
  spec::TunnelSpec spec;
  spec.name = a.name;
  spec.kind = "tcp";
  // tcp has no password or login options, so finish receives none and is told to skip the policy
  // step.
  return finish(spec::Target{std::move(*addr)}, a.rules, std::nullopt, false, false, a.shaping, std::move(spec));
}

}  // namespace vardune::cli
