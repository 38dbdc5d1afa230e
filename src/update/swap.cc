#include "update/swap.h"

namespace vardune::update {

namespace fs = std::filesystem;

namespace {

bool is_permission_failure(std::error_code ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace

SwapFiles real_files() {
  return {
      [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
      },
      [](const fs::path& path) {
        std::error_code ignored;
        fs::remove(path, ignored);
      },
  };
}

Status swap_in(const fs::path& exe, const fs::path& fresh, const fs::path& old, const SwapFiles& files) {
  files.remove(old);
  if (std::error_code ec = files.rename(exe, old)) return Error::from_code(ec);
  const std::error_code ec = files.rename(fresh, exe);
  if (!ec) return {};

  files.remove(fresh);
  if (std::error_code back = files.rename(old, exe)) {
    return Error("Could not replace " + exe.string() + " (" + ec.message() +
                     "), nor move the previous build back: it is at " + old.string(),
                 Error::from_code(back));
  }
  if (is_permission_failure(ec)) return Error("No permission to replace " + exe.string() + ". Run `sudo vardune update`");
  return Error::from_code(ec);
}

}  // namespace vardune::update
