#include "platform/arguments.h"

namespace vardune::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void prepare_console() {}

}  // namespace vardune::platform
