// The console that Windows gives a console program started from Explorer, a link or the Run key:
// the desktop window lets go of it, so that no empty console window stays open beside it.
#pragma once

namespace vardune::platform {

/// Whether a program whose console is shared by `attached` processes (itself included; 0 when
/// none is attached or the count cannot be read) was given that console for itself alone, and
/// should let go of it. A shell that started the program shares the console and keeps it.
bool console_is_own(unsigned attached);

/// Detaches from the console when it is this process's own (see console_is_own); a console
/// shared with a shell stays. Nothing on systems without consoles of this kind.
void detach_own_console();

}  // namespace vardune::platform
