#include "platform/child_environment.h"

#include <algorithm>

namespace vardune::platform {
namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool withheld_from_children(std::string_view entry, bool names_ignore_case) {
  // Searched from the second character: Windows' hidden entries begin with their "=".
  const std::size_t equals = entry.find('=', 1);
  const std::string_view name = entry.substr(0, equals);
  return std::ranges::any_of(kWithheldFromChildren, [&](std::string_view withheld) {
    if (!names_ignore_case) return name == withheld;
    return std::ranges::equal(name, withheld, [](char a, char b) { return upper(a) == upper(b); });
  });
}

}  // namespace vardune::platform
