// What the desktop window's toolkit loads for itself and the program keeps.
#pragma once

namespace vardune::platform {

/// Keeps the libraries that the window toolkit loaded as it started (call after glfwInit) loaded
/// until the process ends, although the toolkit frees them again as it ends. Nothing on Linux.
void keep_toolkit_libraries();

}  // namespace vardune::platform
