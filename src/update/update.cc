#include "update/update.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/task.h"
#include "config/config.h"
#include "platform/paths.h"
#include "platform/pending_file.h"
#include "platform/self_update.h"
#include "update/http_client.h"
#include "update/release.h"
#include "update/swap.h"

namespace vardune::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> parse_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// A download on its way to disk, with its first bytes kept for the signature check. The
// transfer writes from the blocking pool while the waiting task may give up and discard it.
class ReceivedBuild {
 public:
  ReceivedBuild(platform::PendingFile file, fs::path destination)
      : file_(std::move(file)), destination_(std::move(destination)) {}
  Status take(std::string_view piece) {
    std::lock_guard hold(lock_);
    if (head_.size() < kSignatureBytes) head_.append(piece.substr(0, kSignatureBytes - head_.size()));
    Status written = file_.write(piece);
    if (!written) return std::move(written).error().context(could_not_write());
    return written;
  }
  std::string head() {
    std::lock_guard hold(lock_);
    return head_;
  }
  Status commit() {
    std::lock_guard hold(lock_);
    const fs::path temp = file_.temp_path();
    Status committed = file_.commit();
    if (!committed) {
      return std::move(committed).error().context("Could not move the download " + temp.string() + " to " +
                                                  destination_.string());
    }
    return committed;
  }
  /// Closes the file whole under its temporary name, for trying it before it takes a name.
  Status close() {
    std::lock_guard hold(lock_);
    Status closed = file_.close();
    if (!closed) return std::move(closed).error().context(could_not_write());
    return closed;
  }
  /// Once it has been moved into place: nothing is left to remove.
  void release() {
    std::lock_guard hold(lock_);
    file_.release();
  }
  const fs::path& path() const { return file_.temp_path(); }
  void discard() {
    std::lock_guard hold(lock_);
    file_.discard();
  }

 private:
  std::string could_not_write() const { return "Could not write the download to " + file_.temp_path().string(); }

  static constexpr std::size_t kSignatureBytes = 16;
  std::mutex lock_;
  platform::PendingFile file_;
  fs::path destination_;
  std::string head_;
};

/// Discards the download however the task leaves, unless it was committed.
struct DiscardOnExit {
  std::shared_ptr<ReceivedBuild> received;
  ~DiscardOnExit() { received->discard(); }
};

constexpr std::string_view kNotABuild = "The download does not look like a vardune build";

/// The file that a download goes to first, beside `destination`: hidden, private to this user,
/// and created anew by this run alone, so that two runs at once never share one.
Result<std::shared_ptr<ReceivedBuild>> receive_beside(const fs::path& destination) {
  Result<platform::PendingFile> file = platform::PendingFile::create(destination);
  if (!file) {
    return std::move(file).error().context("Could not write the download into " + destination.parent_path().string());
  }
  return std::make_shared<ReceivedBuild>(std::move(*file), destination);
}

/// An installer cannot be tried before it is handed over: it is taken only when its length was
/// announced beforehand and all of it arrived (a body that ends where the server closes may
/// have been cut anywhere).
bool arrived_whole(const HttpAnswer& answer) {
  return answer.announced_length && *answer.announced_length == answer.received;
}

bool is_installer(std::string_view asset) { return asset.ends_with(".msi"); }

/// Fetches release `tag`'s `asset` into `received`, and checks what can be checked without
/// running it: the status, the signature of its kind, and for an installer its length.
asio::awaitable<Status> fetch_into(std::string tag, std::string asset, std::shared_ptr<ReceivedBuild> received) {
  const std::string url = asset_url(forge_address(), tag, asset);
  Result<HttpClient> client = http_client();
  if (!client) co_return std::move(client).error();
  // The body goes straight to the file: a build is tens of MiB, and a hostile answer up to the
  // cap must not cost that much memory (twice, as a growing buffer would). The sink owns the
  // file: an abandoned transfer may still be writing after this coroutine has gone.
  BodySink sink = [received](std::string_view piece) { return received->take(piece); };
  Result<HttpAnswer> answer = co_await client->get(url, kMaxDownloadBytes, std::move(sink));
  if (!answer) co_return std::move(answer).error();
  if (std::optional<Error> failed = status_error(answer->status, url)) {
    co_return std::move(*failed).context("Could not download " + url);
  }
  if (!looks_like_build(asset, received->head())) co_return Error(std::string(kNotABuild));
  if (is_installer(asset) && !arrived_whole(*answer)) {
    co_return Error(std::string(kNotABuild), Error("the server did not announce its length"));
  }
  co_return Status();
}

/// The version that `tag` names, for messages: its three numbers, or the tag as it stands.
std::string version_of(const std::string& tag) {
  const std::optional<Version> v = parse_version(tag);
  if (!v) return tag;
  return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
}

/// Runs the downloaded build at `program` with `--version` (on the blocking pool: it may take
/// up to kVersionCheckLimit); it must report release `tag`.
asio::awaitable<Status> check_build(fs::path program, std::string tag) {
  auto ask = [program] { return platform::version_output(program, kVersionCheckLimit); };
  Result<std::string> said = co_await run_blocking(std::move(ask));
  if (!said) co_return Error(std::string(kNotABuild), std::move(said).error());
  if (!reports_version(*said, tag)) {
    co_return Error(std::string(kNotABuild), Error("its --version does not report " + version_of(tag)));
  }
  co_return Status();
}

Result<fs::path> running_executable() {
  Result<fs::path> exe = platform::executable_path();
  if (!exe) return std::move(exe).error().context("Could not find the vardune binary");
  return exe;
}

Result<std::string> tag_of(const std::string& body) {
  const nlohmann::json release = nlohmann::json::parse(body, nullptr, false);
  auto bad = [](std::string reason) { return Error("error decoding response body", Error(std::move(reason))); };
  if (release.is_discarded()) return bad("the answer is not JSON");
  if (!release.is_object()) return bad("expected an object");
  const auto tag = release.find("tag_name");
  if (tag == release.end()) return bad("missing field `tag_name`");
  if (!tag->is_string()) return bad("invalid type: `tag_name` is not a string");
  return tag->get<std::string>();
}

// Remembers a successful query. Only its two fields change: whatever another writer saved while
// the query was in flight (a link, a logout, a setting) must survive.
bool remember(const std::string& tag) {
  Result<config::Config> saved = config::update([&](config::Config& settings) -> Result<bool> {
    settings.update_checked_at = unix_now();
    settings.update_latest = tag;
    return true;
  });
  return saved.ok();
}

asio::awaitable<Status> install_with_installer(std::string tag, bool relaunch) {
  if (!platform::updates_through_installer()) {
    co_return Error("This vardune belongs to a package manager: update it with your package manager");
  }
  const fs::path msi = platform::temp_dir() / kInstallerAsset;
  if (Status fetched = co_await download(tag, std::string(kInstallerAsset), msi); !fetched) co_return fetched;
  std::optional<std::string> relaunch_exe;
  if (relaunch) {
    Result<fs::path> exe = running_executable();
    if (!exe) co_return std::move(exe).error();
    relaunch_exe = exe->string();
  }
  co_return platform::start_installer(installer_command(msi, relaunch_exe));
}

asio::awaitable<Status> install_portable(std::string tag) {
  Result<fs::path> exe = running_executable();
  if (!exe) co_return std::move(exe).error();
  // The download keeps the hidden name of this run's own file until it replaces the program:
  // it is tried from there, and another update running at the same time has a file of its own.
  Result<std::shared_ptr<ReceivedBuild>> received = receive_beside(beside(*exe, "update"));
  if (!received) {
    // A folder that this user may not write is one whose program only another user may replace.
    if (std::optional<Error> refused = no_permission(*exe, received.error().code())) co_return std::move(*refused);
    co_return std::move(received).error();
  }
  DiscardOnExit discard{*received};
  const std::string asset(platform::portable_asset());
  if (Status fetched = co_await fetch_into(tag, asset, *received); !fetched) co_return fetched;
  if (Status closed = (*received)->close(); !closed) co_return closed;
  const fs::path fresh = (*received)->path();
  // The new build runs with the rights the old one had (executable, and no more).
  std::error_code ec;
  const fs::perms mode = fs::status(*exe, ec).permissions();
  if (ec) co_return Error::from_code(ec).context("Could not read the permissions of " + exe->string());
  fs::permissions(fresh, mode, fs::perm_options::replace, ec);
  if (ec) {
    co_return Error::from_code(ec).context("Could not give the new build " + fresh.string() +
                                           " the program's permissions");
  }
  if (Status runs = co_await check_build(fresh, tag); !runs) co_return runs;
  auto swap = [exe = *exe, fresh]() -> Status {
    // Two updates of one copy take turns here: where the swap is several renames, one run's
    // steps between another's would leave the new build as "old".
    Result<platform::UpdateTurn> turn = platform::wait_for_update_turn(exe, kSwapTurnPatience);
    if (!turn) return std::move(turn).error();
    // Earlier builds that a program ran from when they were moved aside, if nothing does now
    // (a desktop that updates has been running since long before).
    std::error_code ignored;
    for (const fs::path& aside : left_overs(exe).moved_aside) fs::remove(aside, ignored);
    const SwapWay way = platform::kRunningExecutableCanBeReplaced ? SwapWay::kReplaceInPlace : SwapWay::kMoveAside;
    return swap_in(exe, fresh, beside(exe, "old"), way);
  };
  Status swapped = co_await run_blocking(std::move(swap));
  if (swapped) (*received)->release();
  co_return swapped;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  std::uint64_t numbers[3];
  bool more = true;
  for (auto& number : numbers) {
    if (!more) return std::nullopt;  // fewer than three pieces
    const std::size_t dot = text.find('.');
    std::optional<std::uint64_t> value = parse_piece(text.substr(0, dot));
    if (!value) return std::nullopt;
    number = *value;
    more = dot != std::string_view::npos;
    if (more) text.remove_prefix(dot + 1);
  }
  return Version{numbers[0], numbers[1], numbers[2]};
}

bool is_newer(std::string_view tag) {
  const std::optional<Version> offered = parse_version(tag);
  const std::optional<Version> running = parse_version(kRunningVersion);
  return offered && running && *offered > *running;
}

asio::awaitable<Result<std::string>> fetch_latest() {
  Result<HttpClient> client = http_client();
  if (!client) co_return std::move(client).error();
  const std::string url = latest_release_url(forge_address());
  Result<HttpAnswer> answer = co_await client->get(url, kMaxReleaseAnswerBytes);
  if (!answer) co_return std::move(answer).error();
  if (std::optional<Error> failed = status_error(answer->status, url)) co_return std::move(*failed);
  co_return tag_of(answer->body);
}

asio::awaitable<std::optional<std::string>> check() {
  Result<config::Config> settings = config::load();
  if (!settings) co_return std::nullopt;
  CachedAnswer cached = cached_answer(unix_now(), settings->update_checked_at, settings->update_latest);
  if (auto* answer = std::get_if<std::optional<std::string>>(&cached)) co_return std::move(*answer);

  Result<std::string> tag = co_await fetch_latest();
  if (!tag || !remember(*tag) || !is_newer(*tag)) co_return std::nullopt;
  co_return std::move(*tag);
}

asio::awaitable<Status> download(std::string tag, std::string asset, fs::path destination) {
  Result<std::shared_ptr<ReceivedBuild>> received = receive_beside(destination);
  if (!received) co_return std::move(received).error();
  DiscardOnExit discard{*received};
  if (Status fetched = co_await fetch_into(tag, asset, *received); !fetched) co_return fetched;
  co_return (*received)->commit();
}

asio::awaitable<Status> install(std::string tag, bool installed, bool relaunch) {
  if (installed) co_return co_await install_with_installer(std::move(tag), relaunch);
  co_return co_await install_portable(std::move(tag));
}

bool is_program_files_install() {
  Result<fs::path> exe = platform::executable_path();
  if (!exe) return false;
  const std::string text = exe->string();
  for (const std::string& prefix : platform::installed_prefixes()) {
    if (!prefix.empty() && text.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace vardune::update
