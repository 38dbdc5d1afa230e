// Whether the tests run under wine rather than on Windows itself, for the few behaviours wine
// does not give as Windows does. A test skipped this way says so, with the reason.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vardune::testing {

bool under_wine();

/// For one row or check of a test that wine cannot run, where the rest of the test still runs:
/// true under wine, after printing the reason on a NOTE line.
bool skipped_under_wine(std::string_view reason);

/// Under wine: the Linux path of a file that wine shows under `path` (wine's own conversion);
/// empty elsewhere.
std::string linux_path(const std::filesystem::path& path);

/// Under wine: starts the Linux shell with `script` and `arguments` ($1, $2, ...), which can run
/// the Linux programs of the machine underneath. wine gives no handle to wait on: the script
/// must leave a mark (a file) that the caller waits for. False when it could not be started,
/// and always outside wine.
bool start_linux_shell(const std::string& script, const std::vector<std::string>& arguments);

/// The files in `folder` or below that the system is asked to remove when the machine next
/// starts (Windows lists them in the registry, and wine does too), in the order listed; with
/// `forget` they are taken off the list, so that a test leaves it as it was. Empty outside
/// Windows.
std::vector<std::filesystem::path> listed_for_removal_at_restart(const std::filesystem::path& folder, bool forget);

}  // namespace vardune::testing

// For a test body (GoogleTest's GTEST_SKIP).
#define VARDUNE_SKIP_UNDER_WINE(reason) \
  if (::vardune::testing::under_wine()) GTEST_SKIP() << "skipped under wine: " << (reason)
