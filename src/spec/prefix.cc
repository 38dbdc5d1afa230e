/*
 * Turns a route prefix into the form the router matches, rejecting text that does not begin with
 * "/".
 */
#include "spec/prefix.h"

#include "base/unicode.h"

namespace vardune::spec {

Result<std::string> normalize_prefix(std::string_view text) {
  std::string_view rest = unicode::trim(text);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Blank text, "/" and "///" all end up empty here and come back as "/".
  if (rest.empty()) return std::string("/");
  if (rest.front() == '/') return std::string(rest);
  return Error("Route prefix \"" + std::string(text) + "\" must start with /");
}

}  // namespace vardune::spec
