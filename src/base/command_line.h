// The one-string command line of a Windows process, made from an argument vector by the
// standard quoting that the C runtime undoes: each argument comes back exactly as given.
// Pure text, so that the commands the Windows build starts can be checked anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vardune {

/// An argument as it stands in a command line: every double quote preceded by a backslash, and
/// the backslashes directly before it doubled; an empty argument, or one with a blank or a tab,
/// is enclosed in double quotes (its trailing backslashes then doubled too).
std::string quote_windows_argument(std::string_view argument);

/// The program in double quotes, then each argument quoted as above, separated by blanks.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace vardune
