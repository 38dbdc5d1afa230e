/*
 * Tests the pure rules of updating, each as a table of cases with a reason printed on failure.
 * They cover the address of the latest-release query and of an asset, with the tag normalized and
 * escaped, and the signature a download must begin with, chosen by asset name. They also cover the
 * exact version line a downloaded build must print, whether a remembered check still answers, the
 * installer command line, and the names of files beside the executable. Every input, the current
 * time included, is passed in directly, so each case is fixed.
 */
#include "update/release.h"

#include <gtest/gtest.h>


namespace vardune::update {
namespace {

// No trailing slash; each address below joins its path onto this.
constexpr std::string_view kForge = "https://forge.test";

TEST(ReleaseTest, AddressesOfTheQueryAndTheAssets) {
  EXPECT_EQ(latest_release_url(kForge), "https://forge.test/api/v1/repos/kembro/vardune/releases/latest");
  struct Case {
    const char* tag;
    const char* asset;
    const char* url;
    const char* reason;
  };
  // One leading v is removed and the path adds its own, so 0.3.6 and v0.3.6 meet. The rest of the
  // tag is percent-encoded: /, ?, #, + and blank become %2F, %3F, %23, %2B and %20, while dots
  // stay.
  const Case cases[] = {
      {"0.3.6", "vardune-x64.msi", "https://forge.test/kembro/vardune/releases/download/v0.3.6/vardune-x64.msi",
       "a bare tag gets the path's v"},
      {"v0.3.6", "vardune-x64.msi", "https://forge.test/kembro/vardune/releases/download/v0.3.6/vardune-x64.msi",
       "a tag's own v is not doubled"},
      {"vv0.3.6", "vardune-linux-x64", "https://forge.test/kembro/vardune/releases/download/vv0.3.6/vardune-linux-x64",
       "only one v is taken off"},
      {"v1.2.3./../../../other", "vardune-linux-x64",
       "https://forge.test/kembro/vardune/releases/download/v1.2.3.%2F..%2F..%2F..%2Fother/vardune-linux-x64",
       "a tag cannot climb to another path"},
      {"v1.2.3?x=1#y", "vardune-linux-x64",
       "https://forge.test/kembro/vardune/releases/download/v1.2.3%3Fx%3D1%23y/vardune-linux-x64",
       "nor start a query or a fragment"},
      {"v1.2.3+build 7", "vardune-linux-x64",
       "https://forge.test/kembro/vardune/releases/download/v1.2.3%2Bbuild%207/vardune-linux-x64",
       "plus and blank are encoded too"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_url(kForge, c.tag, c.asset), c.url) << c.reason;
}

TEST(ReleaseTest, EachKindOfAssetMustBeginWithItsSignature) {
  const std::string msi("\xD0\xCF\x11\xE0rest", 8);
  const std::string elf("\x7F" "ELF\x02\x01", 6);
  struct Case {
    const char* asset;
    std::string bytes;
    bool accepted;
    const char* reason;
  };
  // The signature required depends on the name. A name ending in lowercase .msi needs the
  // installer signature, the .exe and .MSI names need the executable one, and the Linux name its
  // own. Input shorter than the signature fails.
  const Case cases[] = {
      {"vardune-x64.msi", msi, true, "an installer package"},
      {"vardune-x64.msi", "MZ\x90", false, "an executable is not an installer"},
      {"vardune-x64.msi", msi.substr(0, 3), false, "too short for the header"},
      {"vardune-windows-x64.exe", "MZ\x90", true, "a Windows executable"},
      {"vardune-windows-x64.exe", msi, false, "an installer is not an executable"},
      {"vardune-x64.MSI", msi, false, "the .msi test is case-sensitive: this must be an executable"},
      {"vardune-x64.MSI", "MZ", true, "and an executable it may be"},
      {"vardune-linux-x64", elf, true, "a Linux executable"},
      {"vardune-linux-x64", "MZ\x90", false, "a Windows executable does not run here"},
      {"vardune-linux-x64", "<html>not found</html>", false, "an error page"},
      {"vardune-linux-x64", "", false, "nothing at all"},
      {"vardune-windows-x64.exe", "M", false, "half a signature"},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_build(c.asset, c.bytes), c.accepted) << c.reason;
}

TEST(ReleaseTest, ADownloadedBuildMustReportTheReleasesVersion) {
  struct Case {
    const char* output;
    const char* tag;
    bool accepted;
    const char* reason;
  };
  // Accepted only when the output is the program's name, one space and the tag's version without
  // its v, optionally followed by a single line end; anything added before, after or between
  // fails.
  const Case cases[] = {
      {"vardune 0.3.6\n", "v0.3.6", true, "the release's own answer"},
      {"vardune 0.3.6\r\n", "0.3.6", true, "with a Windows line end"},
      {"vardune 0.3.6", "v0.3.6", true, "without a line end"},
      {"vardune 0.3.5\n", "v0.3.6", false, "an older release offered as this one"},
      {"vardune 0.3.7\n", "v0.3.6", false, "nor a newer one"},
      {"vardune 0.3.6-rc1\n", "v0.3.6", false, "a pre-release is not the release"},
      {"vardune 0.3.6\n\n", "v0.3.6", false, "more than the one line"},
      {"vardune  0.3.6\n", "v0.3.6", false, "the words as the program writes them"},
      {"other 0.3.6\n", "v0.3.6", false, "another program"},
      {"", "v0.3.6", false, "nothing at all"},
      {"vardune 0.3.6\n", "latest", false, "a tag that names no version"},
  };
  for (const auto& c : cases) EXPECT_EQ(reports_version(c.output, c.tag), c.accepted) << c.reason;
}

TEST(ReleaseTest, TheRememberedCheckHoldsForLessThanADay) {
  // A fixed now keeps the arithmetic exact; a day is 86,400 seconds.
  const std::uint64_t now = 1'700'000'000;
  const std::optional<std::string> newer = "v0.3.6", same = "v0.3.5", none;
  struct Case {
    std::uint64_t checked_at;
    std::optional<std::string> latest;
    CachedAnswer answer;
    const char* reason;
  };
  // 86,399 seconds old still answers and 86,400 asks again, so a remembered answer holds strictly
  // under a day; a check time after now counts as no time. Within the day, only a parsable tag
  // that is newer comes back. Otherwise the answer is empty, and nothing is asked.
  const Case cases[] = {
      {now - 86'399, newer, newer, "a second short of a day: the remembered tag"},
      {now - 86'400, newer, AskAgain{}, "a full day: ask again"},
      {0, newer, AskAgain{}, "never asked"},
      {now + 5'000, newer, newer, "a clock that went back counts as no time at all"},
      {now - 10, none, std::optional<std::string>(), "a recent check that found nothing: nothing, no question"},
      {now - 10, same, std::optional<std::string>(), "the remembered tag is not newer"},
      {now - 10, std::optional<std::string>("garbage"), std::optional<std::string>(), "nor is an unparsable one"},
  };
  for (const auto& c : cases) EXPECT_EQ(cached_answer(now, c.checked_at, c.latest), c.answer) << c.reason;
}

TEST(ReleaseTest, InstallerCommandRunsMsiexecAndOptionallyTheDesktop) {
  // A path with blanks is quoted, and /passive and /norestart follow the package.
  EXPECT_EQ(installer_command(R"(C:\Users\a b\Temp\vardune-x64.msi)", std::nullopt),
            R"(msiexec /i "C:\Users\a b\Temp\vardune-x64.msi" /passive /norestart)");
  // With a desktop path, start runs it after the installer succeeds. The empty quoted pair is
  // start's window title; without it, start would take the quoted program path as the title.
  EXPECT_EQ(installer_command("/tmp/vardune-x64.msi", std::string(R"(C:\Program Files\vardune\vardune.exe)")),
            R"(msiexec /i "/tmp/vardune-x64.msi" /passive /norestart && start "" "C:\Program Files\vardune\vardune.exe" gui)");
}

TEST(ReleaseTest, FilesBesideTheExecutableAreWhereStartUpLooks) {
  struct Case {
    const char* exe;
    const char* update;
    const char* old;
  };
  // The last extension of the file name is replaced, or added when there is none. For example,
  // vardune-0.3.5 has .5 as its extension, so it becomes vardune-0.3.update.
  const Case cases[] = {
      {"/opt/v/vardune.exe", "/opt/v/vardune.update", "/opt/v/vardune.old"},
      {"/home/a/bin/vardune", "/home/a/bin/vardune.update", "/home/a/bin/vardune.old"},
      {"/home/a/bin/vardune-0.3.5", "/home/a/bin/vardune-0.3.update", "/home/a/bin/vardune-0.3.old"},
      {"/x/vardune.1.2.bin", "/x/vardune.1.2.update", "/x/vardune.1.2.old"},  // only the last extension
      {"/x/.vardune", "/x/.vardune.update", "/x/.vardune.old"},               // a leading dot is no extension
  };
  for (const auto& c : cases) {
    EXPECT_EQ(beside(c.exe, "update"), c.update);
    EXPECT_EQ(beside(c.exe, "old"), c.old) << c.exe;
  }
}

}  // namespace
}  // namespace vardune::update
