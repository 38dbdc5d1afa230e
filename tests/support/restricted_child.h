// Running a piece of a test in a child process under limits that the test process itself must not
// take on: the rights of an ordinary user (so that file modes count as they do for a user; a test
// run as root, as CI runs, otherwise writes into read-only folders), or a memory cap (so that a
// fault that reads without end fails the test instead of exhausting the machine).
// POSIX only (restricted_child_linux.cc): the tests that use it are Linux's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

namespace vardune::testing {

/// Runs `body` with an ordinary user's rights and returns what it returned. Not root: here, as
/// is. Root: in a child process that has dropped to the user and group "nobody" (65534), after
/// `give` (each path with everything below it) has been handed to that user; the child's
/// outcome comes back through its exit status. False when the child could not drop its rights
/// or did not end normally.
bool as_ordinary_user(const std::vector<std::filesystem::path>& give, const std::function<bool()>& body);

/// Runs `body` in a child process that may map at most `bytes` beyond what it starts with, and
/// returns what it returned; false when the child did not end normally (it ran out of memory,
/// say).
bool with_memory_cap(std::size_t bytes, const std::function<bool()>& body);

}  // namespace vardune::testing
