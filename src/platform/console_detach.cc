/*
 * Decides from a console's process count whether to release it.
 */
#include "platform/console_detach.h"

namespace vardune::platform {

bool console_is_own(unsigned attached) { return attached <= 1; }

}  // namespace vardune::platform
