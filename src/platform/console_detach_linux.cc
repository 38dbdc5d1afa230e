#include "platform/console_detach.h"

namespace vardune::platform {

// A terminal is never created for a program here: there is nothing to let go of.
void detach_own_console() {}

}  // namespace vardune::platform
