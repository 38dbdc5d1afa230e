/*
 * Turns the user's raw access options into checked lists and an access policy. Every list input
 * goes first through split_list, which breaks comma-separated texts into trimmed, non-empty
 * pieces. Each piece is then tested by its kind: network() for addresses, countries() for country
 * codes, and kCategories for blocked categories. rules() checks the five lists in a fixed order
 * and stops at the first error. policy() then adds the password and the login switch to finished
 * rules.
 */
#include "access/rules.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "base/unicode.h"

namespace vardune::access {
namespace {

/// A prefix length: decimal digits, no sign, no leading zero, at most `bits`.
bool is_prefix_length(std::string_view text, unsigned bits) {
  // Three digits at most keeps `value` within 999, so it cannot overflow. "0" alone is accepted,
  // but "08" is refused by the leading-zero test.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0')) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // With 32 bits, "32" passes and "33" fails; with 128 bits, "128" passes.
  return value <= bits;
}

}  // namespace

Result<std::string> network(std::string_view text) {
  const auto slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  const std::string_view length = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  // Stays 0 when the address parses as neither family, so that case fails below.
  unsigned bits = 0;
  if (boost::urls::parse_ipv4_address(address)) {
    bits = 32;
  } else if (boost::urls::parse_ipv6_address(address)) {
    bits = 128;
  }
  // The text is returned exactly as given, not rewritten into a standard form.
  if (bits != 0 && (slash == std::string_view::npos || is_prefix_length(length, bits))) return std::string(text);
  return Error(quoted_for_message(text) + " is not an IP address or range (such as 203.0.113.5 or 10.0.0.0/8)");
}

namespace {

Result<std::vector<std::string>> networks(const std::vector<std::string>& raw) {
  std::vector<std::string> out = split_list(raw);
  for (const auto& piece : out) {
    // Only the first bad piece is reported; the pieces that were checked come back as split.
    if (auto checked = network(piece); !checked) return std::move(checked).error();
  }
  return out;
}

}  // namespace

std::vector<std::string> split_list(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const auto& text : raw) {
    std::string_view rest = text;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view piece = unicode::trim(rest.substr(0, comma));
      // "a, ,b," yields "a" and "b": the blank piece and the empty piece after the trailing comma
      // are both dropped.
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

Result<std::vector<std::string>> countries(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const auto& piece : split_list(raw)) {
    std::string code = unicode::to_upper(piece);
    // The test runs after upper-casing, so "de" gives "DE", while "deu" or "d1" fail. The message
    // quotes the upper-cased text.
    const bool ok = code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
    if (!ok) return Error("\"" + code + "\" is not a country code");
    out.push_back(std::move(code));
  }
  return out;
}

Result<AccessRules> rules(const std::vector<std::string>& allow,
                          const std::vector<std::string>& allow_countries,
                          const std::vector<std::string>& block_ips,
                          const std::vector<std::string>& block_countries,
                          const std::vector<std::string>& block) {
  AccessRules out;
  for (const auto& piece : split_list(block)) {
    std::string category = unicode::to_lower(piece);
    bool known = false;
    for (const char* name : kCategories) known = known || category == name;
    if (!known) {
      std::string list;
      // Builds "tor, vpn, datacenter, blocklist" in kCategories order, only when an error is about
      // to be returned.
      for (const char* name : kCategories) list += (list.empty() ? "" : ", ") + std::string(name);
      return Error("\"" + category + "\" is not one of " + list);
    }
    out.block.push_back(std::move(category));
  }
  // The remaining lists follow the documented order. When several lists are wrong, only the error
  // from the earliest one is reported.
  auto allowed_networks = networks(allow);
  if (!allowed_networks) return std::move(allowed_networks).error();
  out.allow = std::move(*allowed_networks);
  auto allowed = countries(allow_countries);
  if (!allowed) return std::move(allowed).error();
  out.allow_countries = std::move(*allowed);
  auto blocked_networks = networks(block_ips);
  if (!blocked_networks) return std::move(blocked_networks).error();
  out.block_ips = std::move(*blocked_networks);
  auto blocked = countries(block_countries);
  if (!blocked) return std::move(blocked).error();
  out.block_countries = std::move(*blocked);
  return out;
}

Result<Access> policy(AccessRules rules, std::optional<std::string> password, bool require_login) {
  // This test comes before the empty-password test, so an empty password together with
  // require_login gets this message.
  if (password && require_login) return Error("Use either --password or --require-login, not both");
  // The server would take it as a password that every visitor knows.
  if (password && password->empty()) return Error(std::string(kEmptyPassword));
  return Access{std::move(rules), std::move(password), require_login};
}

}  // namespace vardune::access
