/*
 * Empty on this system: no library the window toolkit loads is kept loaded here.
 */
#include "platform/toolkit_libraries.h"

namespace vardune::platform {

void keep_toolkit_libraries() {}

}  // namespace vardune::platform
