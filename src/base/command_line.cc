/*
 * Quotes each argument so that the C runtime's parsing of a Windows command line gives it back
 * unchanged, and joins the quoted arguments behind the program name in double quotes.
 */
#include "base/command_line.h"

namespace vardune {

std::string quote_windows_argument(std::string_view argument) {
  const bool enclose = argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
  std::string out = enclose ? "\"" : "";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes escape only when a double quote follows them.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Doubling the trailing backslashes keeps the closing quote a quote: the argument `a b\` becomes
  // `"a b\\"`.
  if (enclose) return out.append(backslashes * 2, '\\') + "\"";
  return out.append(backslashes, '\\');
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  std::string out = "\"" + std::string(program) + "\"";
  for (const auto& a : arguments) out += " " + quote_windows_argument(a);
  return out;
}

}  // namespace vardune
