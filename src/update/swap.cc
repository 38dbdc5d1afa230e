#include "update/swap.h"

#include <chrono>

#include "update/release.h"

namespace vardune::update {

namespace fs = std::filesystem;

namespace {

bool is_permission_failure(std::error_code ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// A step of the swap that failed: the sentence for a permission failure, else the step itself
// and the file it was done to, with the system's error.
Error step_failed(const fs::path& exe, std::error_code ec, std::string step) {
  if (std::optional<Error> refused = no_permission(exe, ec)) return std::move(*refused);
  return Error::from_code(ec).context(std::move(step));
}

Status replace_in_place(const fs::path& exe, const fs::path& fresh, const fs::path& old, const SwapFiles& files) {
  if (std::error_code ec = files.keep_copy(exe, old)) {
    files.remove(old);  // a copy that broke off
    return step_failed(exe, ec, "Could not keep the previous build as " + old.string());
  }
  const std::error_code ec = files.rename(fresh, exe);
  if (!ec) return {};
  // The previous build never left its place; only its second name goes.
  files.remove(fresh);
  files.remove(old);
  return step_failed(exe, ec, "Could not move the new build " + fresh.string() + " to " + exe.string());
}

Status move_aside(const fs::path& exe, const fs::path& fresh, const fs::path& old, const SwapFiles& files) {
  if (std::error_code ec = files.rename(exe, old)) {
    return step_failed(exe, ec, "Could not move the previous build " + exe.string() + " aside to " + old.string());
  }
  const std::error_code ec = files.rename(fresh, exe);
  if (!ec) return {};

  files.remove(fresh);
  if (std::error_code back = files.rename(old, exe)) {
    return Error("Could not replace " + exe.string() + " (" + Error::from_code(ec).message() +
                     "), nor move the previous build back: it is at " + old.string(),
                 Error::from_code(back));
  }
  return step_failed(exe, ec, "Could not move the new build " + fresh.string() + " to " + exe.string());
}

// Whether `name` is that of a download's temporary file for `download` (".vardune.update.*.tmp").
bool is_download_temp(const std::string& name, const std::string& download) {
  const std::string prefix = "." + download + ".";
  return name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".tmp");
}

}  // namespace

std::optional<Error> no_permission(const fs::path& exe, std::error_code ec) {
  if (!is_permission_failure(ec)) return std::nullopt;
  return Error("No permission to replace " + exe.string() + ". Run `sudo vardune update`");
}

SwapFiles real_files() {
  return {
      [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
      },
      [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        if (!ec) return ec;
        ec.clear();
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        return ec;
      },
      [](const fs::path& path) {
        std::error_code ignored;
        fs::remove(path, ignored);
      },
  };
}

Status swap_in(const fs::path& exe, const fs::path& fresh, const fs::path& old, SwapWay way, const SwapFiles& files) {
  files.remove(old);
  return way == SwapWay::kReplaceInPlace ? replace_in_place(exe, fresh, old, files) : move_aside(exe, fresh, old, files);
}

LeftOvers left_overs(const fs::path& exe) {
  LeftOvers found;
  const fs::path old = beside(exe, "old");
  const bool is_a_build_beside = exe == old || exe == beside(exe, "update");
  if (!is_a_build_beside) found.previous_build = old;

  const std::string download = beside(exe, "update").filename().string();
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(exe.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_download_temp(name, download)) continue;
    std::error_code unreadable;
    const auto written = fs::last_write_time(it->path(), unreadable);
    if (unreadable || now - written < std::chrono::seconds(kStaleDownloadSeconds)) continue;
    if (it->is_regular_file(unreadable)) found.stale_downloads.push_back(it->path());
  }
  return found;
}

void remove_left_overs(const fs::path& exe) {
  const LeftOvers found = left_overs(exe);
  std::error_code ignored;
  if (found.previous_build) fs::remove(*found.previous_build, ignored);
  for (const fs::path& temp : found.stale_downloads) fs::remove(temp, ignored);
}

}  // namespace vardune::update
