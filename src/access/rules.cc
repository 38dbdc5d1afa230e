#include "access/rules.h"

#include "base/unicode.h"

namespace vardune::access {

std::vector<std::string> split_list(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const auto& text : raw) {
    std::string_view rest = text;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view piece = unicode::trim(rest.substr(0, comma));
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
      for (const char* name : kCategories) list += (list.empty() ? "" : ", ") + std::string(name);
      return Error("\"" + category + "\" is not one of " + list);
    }
    out.block.push_back(std::move(category));
  }
  out.allow = split_list(allow);
  auto allowed = countries(allow_countries);
  if (!allowed) return std::move(allowed).error();
  out.allow_countries = std::move(*allowed);
  out.block_ips = split_list(block_ips);
  auto blocked = countries(block_countries);
  if (!blocked) return std::move(blocked).error();
  out.block_countries = std::move(*blocked);
  return out;
}

Result<Access> policy(AccessRules rules, std::optional<std::string> password, bool require_login) {
  if (password && require_login) return Error("Use either --password or --require-login, not both");
  return Access{std::move(rules), std::move(password), require_login};
}

}  // namespace vardune::access
