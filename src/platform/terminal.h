// The console: whether a standard stream is a terminal, and the environment that decides
// colour. Raw-mode and key input for prompts and the dashboard come with those front-ends.
#pragma once

#include <optional>
#include <string>

namespace vardune::platform {

enum class StdStream { kIn, kOut, kErr };

bool is_terminal(StdStream stream);

/// The value of an environment variable, when it is set.
std::optional<std::string> env(const char* name);

}  // namespace vardune::platform
