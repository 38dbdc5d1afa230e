// The Windows check that an opened entry lies where its final path says, in a piece of its own
// for confined_windows.cc and its test. Windows names the file that a handle holds; wine names
// what the handle's path leads to when it looks again just after the open, so a name swapped in
// between makes it name another file than the one opened. Included only by the Windows sources of
// this folder and their tests.
#pragma once

#include <windows.h>

#include <string_view>

namespace vardune::platform::confined {

/// True when `opened`, opened with `access`, is the entry that `path` names: a final path at or
/// below `root_path`, itself the final path of the open folder `root`. The names of `path` below
/// the root are opened again from `root`, one inside the other, and the last must be the same
/// file as `opened` (volume serial and file index). Where the system may name something else
/// than what a handle holds (wine), each step must also lie in the folder it was opened from: a
/// folder holds that folder as its "..", and a file's index is found among that folder's
/// entries, which are not followed where they are links.
bool lies_at(HANDLE root, std::wstring_view root_path, std::wstring_view path, HANDLE opened, DWORD access);

}  // namespace vardune::platform::confined
