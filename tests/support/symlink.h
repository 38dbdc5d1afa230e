// Symbolic links for the tests about them. The Windows build cannot make one under wine (nor as
// a Windows user without the right); under wine a link made by the machine underneath shows
// through to the Windows build as it would on Windows, so the cases about links still run.
#pragma once

#include <filesystem>

namespace vardune::testing {

/// Makes `link` a symbolic link that holds `target` (a relative target stays relative, with "/"
/// between its names); `folder` for a link to a folder, which Windows tells apart. False, after
/// a NOTE line saying why, when no link can be made here.
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link, bool folder = false);

}  // namespace vardune::testing
