#include "update/swap.h"

#include <chrono>

#include "platform/pending_file.h"
#include "update/release.h"

namespace vardune::update {

namespace fs = std::filesystem;

namespace {

bool is_permission_failure(std::error_code ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

Error no_permission_error(const fs::path& exe) {
  return Error("No permission to replace " + exe.string() + ". " +
               platform::with_more_rights(platform::terminal_command(exe, "update")));
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

Error in_use(const fs::path& file, const platform::Refusal& why) {
  std::string who = listed(why.holders);
  if (who.empty()) who = why.runs ? "a running vardune" : "another program";
  return Error(file.string() + " is in use by " + who + ". Quit " + (why.holders.size() > 1 ? "them" : "it") +
               " and run the update again");
}

// A step on `file` that failed: said for its cause when the system refused it (missing rights, a
// file in use), else the step itself with the system's error.
Error step_failed(const fs::path& exe, const fs::path& file, std::error_code ec, std::string step,
                  const SwapFiles& files) {
  if (std::optional<platform::Refusal> why = files.why_refused(file, ec)) {
    if (why->cause == platform::Refusal::Cause::kNoRights) return no_permission_error(exe);
    return in_use(file, *why);
  }
  return Error::from_code(ec).context(std::move(step));
}

Error replaced_meanwhile(const fs::path& exe) {
  return Error("Another update replaced " + exe.string() +
               " after this vardune started, so this one changed nothing. Run `" +
               platform::terminal_command(exe, "--version") + "` to see its version");
}

// ".{old}.{unique}": an earlier previous build moved out of the way while a program runs from it.
fs::path aside_name(const fs::path& old, const std::string& unique) {
  return old.parent_path() / ("." + old.filename().string() + "." + unique);
}

// ".{old}.{unique}.tmp": the previous build's second name until it becomes `old`.
fs::path kept_name(const fs::path& old, const std::string& unique) {
  return old.parent_path() / ("." + old.filename().string() + "." + unique + ".tmp");
}

Status replace_in_place(const fs::path& exe, const fs::path& fresh, const fs::path& old, const SwapFiles& files) {
  // The second name is made under a name of this run's own and then takes the name `old` in one
  // step: another update doing the same meanwhile leaves `old` the previous build all along.
  const fs::path kept = kept_name(old, files.unique());
  const std::string not_kept = "Could not keep the previous build as " + old.string();
  if (std::error_code ec = files.keep_copy(exe, kept)) {
    files.remove(kept);  // a copy that broke off
    return step_failed(exe, exe, ec, not_kept, files);
  }
  // Checked after the second name was made, so that it cannot be of a build that another update
  // has put there: `exe` held this build before and after.
  if (!files.is_running_build(exe)) {
    files.remove(kept);
    return replaced_meanwhile(exe);
  }
  const std::error_code not_renamed = files.rename(kept, old);
  // Where `old` was already the same file (another update kept the same build), the rename
  // leaves both names.
  files.remove(kept);
  if (not_renamed) return step_failed(exe, old, not_renamed, not_kept, files);
  const std::error_code ec = files.rename(fresh, exe);
  if (!ec) return {};
  // The previous build never left its place; only its second name goes.
  files.remove(fresh);
  files.remove(old);
  return step_failed(exe, exe, ec, "Could not move the new build " + fresh.string() + " to " + exe.string(), files);
}

// Makes room for the previous build at `old`. An earlier one there that cannot be removed (a
// program still runs from it: Windows lets such a file be renamed, never removed or replaced)
// is moved out of the way under a name of its own, and goes once nothing runs it.
Status clear_the_way(const fs::path& exe, const fs::path& old, const SwapFiles& files) {
  const std::error_code ec = files.remove(old);
  if (!ec) return {};
  const fs::path aside = aside_name(old, files.unique());
  if (std::error_code moved = files.rename(old, aside)) {
    return step_failed(exe, old, moved, "Could not move the earlier build " + old.string() + " out of the way", files);
  }
  if (files.remove(aside)) files.remove_at_restart(aside);
  return {};
}

Status move_aside(const fs::path& exe, const fs::path& fresh, const fs::path& old, const SwapFiles& files) {
  if (!files.is_running_build(exe)) return replaced_meanwhile(exe);
  if (Status cleared = clear_the_way(exe, old, files); !cleared) return cleared;
  if (std::error_code ec = files.rename(exe, old)) {
    return step_failed(exe, exe, ec, "Could not move the previous build " + exe.string() + " aside to " + old.string(),
                       files);
  }
  const std::error_code ec = files.rename(fresh, exe);
  if (!ec) return {};

  files.remove(fresh);
  if (std::error_code back = files.rename(old, exe)) {
    return Error("Could not replace " + exe.string() + " (" + Error::from_code(ec).message() +
                     "), nor move the previous build back: it is at " + old.string(),
                 Error::from_code(back));
  }
  return step_failed(exe, fresh, ec, "Could not move the new build " + fresh.string() + " to " + exe.string(), files);
}

bool is_unique_part(std::string_view text) {
  return text.size() == platform::kRandomNamePartLength &&
         text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
}

// Whether `name` is that of a temporary file of an update: a download's (".vardune.update.*.tmp")
// or the previous build's second name (".vardune.old.*.tmp").
bool is_update_temp(const std::string& name, const std::string& download, const std::string& old) {
  for (const std::string* of : {&download, &old}) {
    const std::string prefix = "." + *of + ".";
    if (name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".tmp")) return true;
  }
  return false;
}

bool is_moved_aside(const std::string& name, const std::string& old) {
  const std::string prefix = "." + old + ".";
  return name.starts_with(prefix) && is_unique_part(std::string_view(name).substr(prefix.size()));
}

}  // namespace

std::optional<Error> no_permission(const fs::path& exe, std::error_code ec) {
  if (!is_permission_failure(ec)) return std::nullopt;
  return no_permission_error(exe);
}

SwapFiles real_files() {
  SwapFiles files;
  files.rename = platform::rename_file;
  files.keep_copy = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (!ec) return ec;
    ec.clear();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec;
  };
  files.remove = [](const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    return ec;
  };
  files.is_running_build = platform::is_running_build;
  files.why_refused = platform::why_refused;
  files.remove_at_restart = platform::remove_at_restart;
  files.unique = platform::random_name_part;
  return files;
}

Status swap_in(const fs::path& exe, const fs::path& fresh, const fs::path& old, SwapWay way, const SwapFiles& files) {
  return way == SwapWay::kReplaceInPlace ? replace_in_place(exe, fresh, old, files) : move_aside(exe, fresh, old, files);
}

LeftOvers left_overs(const fs::path& exe) {
  LeftOvers found;
  const fs::path old = beside(exe, "old");
  const bool is_a_build_beside = exe == old || exe == beside(exe, "update");
  if (!is_a_build_beside) found.previous_build = old;

  const std::string download = beside(exe, "update").filename().string();
  const std::string old_name = old.filename().string();
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(exe.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code unreadable;
    if (it->path() == exe || !it->is_regular_file(unreadable)) continue;
    if (is_moved_aside(name, old_name)) {
      found.moved_aside.push_back(it->path());
      continue;
    }
    if (!is_update_temp(name, download, old_name)) continue;
    const auto written = fs::last_write_time(it->path(), unreadable);
    if (unreadable || now - written < std::chrono::seconds(kStaleDownloadSeconds)) continue;
    found.stale_downloads.push_back(it->path());
  }
  return found;
}

void remove_left_overs(const fs::path& exe) {
  const LeftOvers found = left_overs(exe);
  std::error_code ignored;
  if (found.previous_build) fs::remove(*found.previous_build, ignored);
  for (const fs::path& aside : found.moved_aside) fs::remove(aside, ignored);
  for (const fs::path& temp : found.stale_downloads) fs::remove(temp, ignored);
}

}  // namespace vardune::update
