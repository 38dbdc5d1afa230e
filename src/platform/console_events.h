// Ways a console program is told to end besides Ctrl+C: Ctrl+Break, its console window being
// closed, the user logging off, the system shutting down. Each of them stops the program the way
// Ctrl+C does, so that the relay hears it go.
#pragma once

namespace vardune::platform {

/// From now on those events reach the program as Ctrl+C (SIGINT). Where the system ends the
/// process soon after the event (a closed console, log-off, shut-down), the program gets the
/// time the system allows to finish its stop. Once per process; later calls do nothing. On Linux
/// there is nothing to do: what a closed terminal or a service manager sends (SIGHUP, SIGTERM) is
/// caught alongside SIGINT.
void treat_console_events_as_ctrl_c();

#ifdef _WIN32
/// What the handler does with console event `event` (CTRL_*_EVENT) when it does not end the
/// process: true when the event was turned into Ctrl+C. For tests; the closing kinds wait for the
/// process to end and are not for calling here.
bool console_event_as_ctrl_c(unsigned long event);
#endif

}  // namespace vardune::platform
