/*
 * Does nothing here: no console event needs turning into Ctrl+C.
 */
#include "platform/console_events.h"

namespace vardune::platform {

void treat_console_events_as_ctrl_c() {}

}  // namespace vardune::platform
