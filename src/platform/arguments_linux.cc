/*
 * Arguments pass through unchanged, and the console needs no preparation here.
 */
#include "platform/arguments.h"

namespace vardune::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

bool prepare_console() { return true; }

}  // namespace vardune::platform
