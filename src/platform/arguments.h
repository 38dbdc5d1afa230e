// The process's command-line arguments as text.
#pragma once

#include <string>
#include <vector>

namespace vardune::platform {

/// The arguments `main` received, as UTF-8. Windows passes them to `main` in the legacy code
/// page, which cannot hold every character: there they are read again from the UTF-16 command
/// line.
std::vector<std::string> utf8_arguments(int argc, char** argv);

/// Makes the console show the program's UTF-8 output as such (a Windows console starts in a
/// legacy code page), keeps standard output and error from turning "\n" into "\r\n", and
/// asks a console on either of them to interpret escape sequences (colours). False when such a
/// console refused: escapes would show as text there. Nothing to do elsewhere (true).
bool prepare_console();

}  // namespace vardune::platform
