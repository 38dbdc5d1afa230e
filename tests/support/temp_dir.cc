#include "support/temp_dir.h"

#include <system_error>
#include <vector>

namespace vardune::testing {

namespace fs = std::filesystem;

void remove_tree(const fs::path& root) {
  // std::filesystem::remove_all is not used: on Windows it deletes such a file, sees it listed
  // again and deletes it again, for ever.
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, ec);
  std::vector<fs::path> entries;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // A folder gets its modes back before the walk goes into it; a link is never followed.
    std::error_code kind;
    if (it->symlink_status(kind).type() == fs::file_type::directory) {
      fs::permissions(it->path(), fs::perms::owner_all, kind);
    }
    entries.push_back(it->path());
  }
  // Listed before what they hold, so removed after it.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) fs::remove(*entry, ec);
  fs::remove(root, ec);
}

}  // namespace vardune::testing
