// Starting a program from a test on Windows: our environment less some names plus some
// entries, standard input empty, standard output and error into files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vardune::testing {

/// The process handle of the started program, or null when it could not be started. With
/// `input`, standard input is a pipe instead, whose writing end the caller gets there (and closes).
void* start_windows_process(const std::filesystem::path& binary, const std::vector<std::string>& args,
                            const std::vector<std::string>& unset, const std::vector<std::string>& set,
                            const std::filesystem::path& out, const std::filesystem::path& err,
                            void** input = nullptr);

/// The exit status, waiting up to `timeout_ms`; -1 while it still runs. Closes nothing.
int wait_windows_process(void* process, unsigned timeout_ms);

/// Ends the program if it still runs, and lets go of its handle.
void close_windows_process(void* process);

}  // namespace vardune::testing
