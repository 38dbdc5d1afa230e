// The Windows check that an opened entry lies where its final path names it, fed the final paths
// that a race makes wine give: while a name on the way is swapped, wine names what the path leads
// to just after the open, which can be the file inside when the file outside was opened. Each row
// is one such answer, made at will instead of waited for.
#include "platform/confined_windows.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/symlink.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace vardune::platform::confined {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

struct Closer {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Held = std::unique_ptr<void, Closer>;

Held open(const fs::path& path, DWORD access) {
  HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return Held(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

std::wstring final_path(HANDLE h) {
  wchar_t buf[2048];
  const DWORD n = ::GetFinalPathNameByHandleW(h, buf, 2048, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  return n > 0 && n < 2048 ? std::wstring(buf, n) : std::wstring();
}

TEST(ConfinedWindowsTest, AnEntryLiesWhereItsFinalPathSaysOnlyWhenFoundThereAgain) {
  testing::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  write_file(top / "site" / "in" / "passwd", "inside");
  write_file(top / "site" / "in" / "other", "other");
  write_file(top / "etc" / "passwd", "outside");
  const bool links = testing::make_symlink(top / "etc", top / "site" / "d", true) &&
                     testing::make_symlink(top / "etc" / "passwd", top / "site" / "in" / "flink");

  const Held root = open(top / "site", FILE_READ_ATTRIBUTES | FILE_TRAVERSE);
  ASSERT_TRUE(root);
  const std::wstring root_path = final_path(root.get());
  ASSERT_FALSE(root_path.empty());
  // Final paths here as the system writes them: the top folder's, then the names below it.
  const std::wstring top_path = root_path.substr(0, root_path.rfind(L'\\'));

  struct Case {
    const char* opened;  // below the top folder, opened by its path
    const char* named;   // the final path given for it, below the top folder
    bool lies_there;
    const char* why;
    bool wine_only = false;
  };
  const Case cases[] = {
      {"site\\in\\passwd", "site\\in\\passwd", true, "a file where its final path names it"},
      {"site\\in", "site\\in", true, "a folder where its final path names it"},
      {"site", "site", true, "the folder itself"},
      {"etc\\passwd", "site\\in\\passwd", false,
       "the file outside, named as the file inside: a link's target changed between the open and the look"},
      {"etc", "site\\in", false, "a folder outside, named as a folder inside"},
      {"site\\in\\passwd", "site\\in\\other", false, "another file inside"},
      {"site\\in\\passwd", "site\\in\\missing", false, "a name that holds nothing"},
      {"etc\\passwd", "etc\\passwd", false, "named outside the folder"},
      // Windows never names a link in a final path; wine does, when a name that was a folder or
      // a file as it looked just after the open is a link again when looked at once more.
      {"etc\\passwd", "site\\d\\passwd", false, "a folder on the way that is now a link out", true},
      {"etc", "site\\d", false, "a folder that is now a link out", true},
      {"etc\\passwd", "site\\in\\flink", false, "a file that is now a link to the file outside", true},
  };
  for (const auto& c : cases) {
    if (c.wine_only && (!links || !testing::under_wine())) continue;
    const Held opened = open(top / c.opened, GENERIC_READ);
    ASSERT_TRUE(opened) << c.opened;
    const std::wstring named = top_path + L"\\" + fs::path(c.named).wstring();
    EXPECT_EQ(lies_at(root.get(), root_path, named, opened.get(), GENERIC_READ), c.lies_there) << c.why;
  }
}

}  // namespace
}  // namespace vardune::platform::confined
