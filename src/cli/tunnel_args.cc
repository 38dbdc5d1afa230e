#include "cli/tunnel_args.h"

#include "access/rules.h"
#include "shape/spec.h"
#include "tunnel/target.h"

namespace vardune::cli {
namespace {

Result<tunnel::AccessRules> rules_of(const RuleArgs& r) {
  return access::rules(r.allow, r.allow_country, r.block_ip, r.block_country, r.block);
}

Result<tunnel::Shaping> shaping_of(const ShapeArgs& s) {
  return shape::from_args(shape::ShapeArgs{s.latency, s.jitter, s.bandwidth, s.loss});
}

// The steps after the target, shared by the three commands. `policy` is false for tcp, which
// has neither a password nor a login requirement.
Result<tunnel::TunnelSpec> finish(tunnel::Target target, const RuleArgs& rule_args,
                                  const std::optional<std::string>& password, bool require_login, bool policy,
                                  const ShapeArgs& shape_args, tunnel::TunnelSpec spec) {
  Result<tunnel::AccessRules> rules = rules_of(rule_args);
  if (!rules) return std::move(rules).error();
  if (policy) {
    Result<tunnel::Access> access = access::policy(std::move(*rules), password, require_login);
    if (!access) return std::move(access).error();
    spec.access = std::move(*access);
  } else {
    spec.access = tunnel::Access{.rules = std::move(*rules)};
  }
  spec.target = std::move(target);
  Result<tunnel::Shaping> shaping = shaping_of(shape_args);
  if (!shaping) return std::move(shaping).error();
  spec.shape = std::move(*shaping);
  return spec;
}

}  // namespace

Result<tunnel::TunnelSpec> http_spec(const Commands::Http& a) {
  Result<tunnel::Target> target = tunnel::http_target(a.target, a.route);
  if (!target) return std::move(target).error();
  tunnel::TunnelSpec spec;
  spec.http_mode = a.mode;
  spec.name = a.name;
  spec.kind = "http";
  spec.keep_host = a.keep_host;
  return finish(std::move(*target), a.rules, a.password, a.require_login, true, a.shaping, std::move(spec));
}

Result<tunnel::TunnelSpec> serve_spec(const Commands::Serve& a) {
  Result<tunnel::Target> target = tunnel::serve_target(a.dir);
  if (!target) return std::move(target).error();
  tunnel::TunnelSpec spec;
  spec.http_mode = a.mode;
  spec.name = a.name;
  spec.kind = "http";
  return finish(std::move(*target), a.rules, a.password, a.require_login, true, a.shaping, std::move(spec));
}

Result<tunnel::TunnelSpec> tcp_spec(const Commands::Tcp& a) {
  Result<tunnel::TargetAddr> addr = tunnel::parse_target(a.target);
  if (!addr) return std::move(addr).error();
  tunnel::TunnelSpec spec;
  spec.name = a.name;
  spec.kind = "tcp";
  return finish(tunnel::Target{std::move(*addr)}, a.rules, std::nullopt, false, false, a.shaping, std::move(spec));
}

}  // namespace vardune::cli
