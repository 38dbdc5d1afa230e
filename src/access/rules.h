// The access lists and policy of a tunnel, built from the user's repeatable options
// (--allow, --allow-country, --block-ip, --block-country, --block, --password,
// --require-login) or a manifest entry. The server enforces them; here they are only split,
// case-mapped and checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "spec/spec.h"

namespace vardune::access {

using spec::Access;
using spec::AccessRules;

/// The visitor categories that can be blocked, in the order the error message lists them.
inline constexpr const char* kCategories[] = {"tor", "vpn", "datacenter", "blocklist"};

inline constexpr std::string_view kEmptyPassword = "The password is empty: give one, or leave the password out";

/// Splits every raw text at each ",", trims each piece (Unicode white space) and drops empty
/// pieces, keeping the order. Never fails.
std::vector<std::string> split_list(const std::vector<std::string>& raw);

/// split_list, then each piece upper-cased (full case mapping) must be two letters A-Z.
/// Fails with "\"{}\" is not a country code" quoting the first upper-cased piece that is not.
Result<std::vector<std::string>> countries(const std::vector<std::string>& raw);

/// One piece of `allow` or `block_ips`: an IPv4 or IPv6 address, alone or with a prefix length
/// ("10.0.0.0/8", "2001:db8::/32"), returned as given. Else fails with "\"{}\" is not an IP
/// address or range (such as 203.0.113.5 or 10.0.0.0/8)".
Result<std::string> network(std::string_view text);

/// The five lists, checked in this order: block (lower-cased, one of kCategories, else
/// "\"{}\" is not one of tor, vpn, datacenter, blocklist"), allow (each piece a network()),
/// allow_countries, block_ips (each piece a network()), block_countries. The first error ends
/// the call.
Result<AccessRules> rules(const std::vector<std::string>& allow,
                          const std::vector<std::string>& allow_countries,
                          const std::vector<std::string>& block_ips,
                          const std::vector<std::string>& block_countries,
                          const std::vector<std::string>& block);

/// Adds the password and the login requirement. A password (even an empty one) together with
/// `require_login` fails with "Use either --password or --require-login, not both"; then an
/// empty password fails with kEmptyPassword.
Result<Access> policy(AccessRules rules, std::optional<std::string> password, bool require_login);

}  // namespace vardune::access
