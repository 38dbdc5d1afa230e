// Whether the tests run under wine rather than on Windows itself, for the few behaviours wine
// does not give as Windows does. A test skipped this way says so, with the reason.
#pragma once

#include <string_view>

namespace vardune::testing {

bool under_wine();

/// For one row or check of a test that wine cannot run, where the rest of the test still runs:
/// true under wine, after printing the reason on a NOTE line.
bool skipped_under_wine(std::string_view reason);

}  // namespace vardune::testing

// For a test body (GoogleTest's GTEST_SKIP).
#define VARDUNE_SKIP_UNDER_WINE(reason) \
  if (::vardune::testing::under_wine()) GTEST_SKIP() << "skipped under wine: " << (reason)
