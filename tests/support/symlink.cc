/*
 * Makes a symbolic link through the standard library. When that fails under wine, it runs the
 * Linux ln through a shell instead; if neither works, it prints a note that the link cases are
 * skipped and returns false.
 */
#include "support/symlink.h"

#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "support/eventually.h"
#include "support/wine.h"

namespace vardune::testing {

namespace fs = std::filesystem;

namespace {

/// Under wine: the Linux `ln` makes the link; the script then leaves a mark that says whether it did.
bool linux_symlink(const fs::path& target, const fs::path& link) {
  // A relative target is passed as written, with forward slashes, so the link stays relative; an
  // absolute target becomes its Linux path.
  const std::string held = target.is_absolute() ? linux_path(target) : target.generic_string();
  const fs::path mark =
      fs::temp_directory_path() / ("vardune-symlink-" + std::to_string(std::random_device()()) + ".made");
  std::error_code ignored;
  fs::remove(mark, ignored);
  // The answer is written to a .part file and then renamed, so the mark appears only once whole
  // and is never read half written.
  const std::string script =
      "if ln -s \"$1\" \"$2\"; then echo yes; else echo no; fi > \"$3.part\"; mv \"$3.part\" \"$3\"";
  if (held.empty() || !start_linux_shell(script, {held, linux_path(link), linux_path(mark)})) return false;
  if (!eventually([&] { return fs::exists(mark); })) return false;
  std::string said;
  std::getline(std::ifstream(mark), said);
  fs::remove(mark, ignored);
  return said == "yes";
}

}  // namespace

bool make_symlink(const fs::path& target, const fs::path& link, bool folder) {
  std::error_code failed;
  if (folder) {
    fs::create_directory_symlink(target, link, failed);
  } else {
    fs::create_symlink(target, link, failed);
  }
  if (!failed) return true;
  if (under_wine() && linux_symlink(target, link)) return true;
  std::cout << "[   NOTE   ] symbolic links cannot be made here (" << failed.message()
            << "): the cases about links are not run" << std::endl;
  return false;
}

}  // namespace vardune::testing
