// The release query, the remembered check and the download against a local fake forge, with a
// settings folder of the test's own.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "base/runtime.h"
#include "config/config.h"
#include "support/fake_release.h"
#include "support/process_run.h"
#include "support/scoped_env.h"
#include "support/settings_home.h"
#include "update/update.h"

namespace vardune::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ApiReply;
using testing::FakeRelease;
using testing::ScopedEnv;

// Whole seconds since the Unix epoch from the system clock, the scale of the stored
// update_checked_at that the remembered-check cases compare against.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Each test gets its own settings folder, a local forge and a runtime. Members are built in
// declaration order, so forge_url_ can read the forge's address. They are destroyed in reverse, so
// the runtime goes before the forge its coroutines talk to.
class CheckTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    // Blocks the calling thread until the coroutine finishes on the fixture's runtime and returns
    // its value, so a test calls the update code as if it were synchronous.
    return runtime_.block_on(std::move(work));
  }
  config::Config stored() {
    // Reads the settings back from disk. gtest evaluates the streamed message only when the
    // expectation fails, so error() is read only for a failed load. A failed load yields default
    // settings, so the caller's comparisons still run and report.
    Result<config::Config> settings = config::load();
    EXPECT_TRUE(settings) << settings.error().to_string();
    return settings ? *settings : config::Config{};
  }

  testing::SettingsHome home_;
  FakeRelease forge_;
  // Points VARDUNE_RELEASE_URL at the local forge for the fixture's lifetime. It must be declared
  // after forge_, whose address it reads while it is constructed.
  ScopedEnv forge_url_{"VARDUNE_RELEASE_URL", forge_.url()};
  Runtime runtime_{2};
};

TEST_F(CheckTest, LatestReleaseAnswers) {
  // The query's address, as it appears inside the status error messages.
  const std::string url = forge_.url() + std::string(FakeRelease::kLatestPath);
  struct Case {
    ApiReply reply;
    std::string outcome;
    const char* reason;
  };
  // Only a 200 carrying an object whose tag_name is a string yields a tag. A 404 or 503 becomes a
  // status error naming the address, and each fault of a 200 body has its own decoding message.
  const Case cases[] = {
      {{200, R"({"tag_name":"v0.3.6","name":"Spring"})"}, "v0.3.6", "the tag exactly as named; other keys ignored"},
      {{404, "{}"}, "HTTP status client error (404 Not Found) for url (" + url + ")", "no release"},
      {{503, "{}"}, "HTTP status server error (503 Service Unavailable) for url (" + url + ")", "forge down"},
      {{200, "<html>"}, "error decoding response body: the answer is not JSON", "not JSON"},
      {{200, R"(["v0.3.6"])"}, "error decoding response body: expected an object", "not a release"},
      {{200, R"({"name":"v0.3.6"})"}, "error decoding response body: missing field `tag_name`", "no tag"},
      {{200, R"({"tag_name":36})"}, "error decoding response body: invalid type: `tag_name` is not a string",
       "a tag that is not text"},
  };
  for (const auto& c : cases) {
    forge_.latest_reply(c.reply);
    // Each case replaces the reply, so the same query address answers differently in turn.
    Result<std::string> tag = run(fetch_latest());
    EXPECT_EQ(tag ? *tag : tag.error().to_string(), c.outcome) << c.reason;
  }
  // Every query made across the cases carried the same user agent, naming the program and its
  // version.
  for (const auto& request : forge_.latest_requests()) EXPECT_EQ(request.user_agent, "vardune/0.3.5");
}

TEST_F(CheckTest, RemembersTheAnswerForADay) {
  // Captured once before any case; a check that asks must store a time no earlier than this.
  const std::uint64_t now = unix_now();
  struct Case {
    std::uint64_t checked_at;
    std::optional<std::string> latest;
    ApiReply reply;
    std::optional<std::string> result;
    std::size_t queries;
    std::optional<std::string> latest_after;
    bool checked_at_moves;
    const char* reason;
  };
  // newer announces a later tag. same carries 0.3.5, the version the user agent names, which the
  // cases treat as nothing newer.
  const ApiReply newer{200, R"({"tag_name":"v0.3.6"})"};
  const ApiReply same{200, R"({"tag_name":"0.3.5"})"};
  // Trace of the third case: it was checked 1,000 seconds ago, well under a day of 86,400, so the
  // remembered v0.4.0 is returned with no query and nothing is rewritten. The last two cases are
  // two days old, so one query goes out. A failure or a tagless answer then leaves both stored
  // fields as they were, so the next call asks again.
  const Case cases[] = {
      {0, std::nullopt, newer, "v0.3.6", 1, "v0.3.6", true, "never asked: ask, remember, announce"},
      {0, std::nullopt, same, std::nullopt, 1, "0.3.5", true, "nothing newer: remembered all the same"},
      {now - 1000, "v0.4.0", newer, "v0.4.0", 0, "v0.4.0", false, "a recent answer is used without asking"},
      {now - 1000, std::nullopt, newer, std::nullopt, 0, std::nullopt, false, "a recent answer of nothing too"},
      {now - 2 * 86'400, "v0.3.6", ApiReply{500, "{}"}, std::nullopt, 1, "v0.3.6", false,
       "a failed query changes nothing, so the next call asks again"},
      {now - 2 * 86'400, "v0.3.6", ApiReply{200, "{}"}, std::nullopt, 1, "v0.3.6", false,
       "nor does an answer without a tag"},
  };
  for (const auto& c : cases) {
    config::Config before;
    before.update_checked_at = c.checked_at;
    before.update_latest = c.latest;
    // Each case starts from settings written fresh, so no case sees what the one before stored.
    ASSERT_TRUE(config::save(before));
    forge_.latest_reply(c.reply);
    // The forge keeps every request across cases, so the count is taken before the check and
    // compared as a difference.
    const std::size_t asked = forge_.latest_requests().size();

    EXPECT_EQ(run(check()), c.result) << c.reason;
    EXPECT_EQ(forge_.latest_requests().size() - asked, c.queries) << c.reason;
    const config::Config after = stored();
    EXPECT_EQ(after.update_latest, c.latest_after) << c.reason;
    if (c.checked_at_moves) {
      // The exact time of a successful ask is unknown, only that it is no earlier than now.
      EXPECT_GE(after.update_checked_at, now) << c.reason;
    } else {
      EXPECT_EQ(after.update_checked_at, c.checked_at) << c.reason;
    }
  }
}

TEST_F(CheckTest, UnreadableSettingsMeanNoAnswerAndNoQuery) {
  // A settings file that does not parse: check gives no answer and does not even query the forge.
  home_.write_config("{ not json");
  forge_.latest("v0.3.6");
  EXPECT_EQ(run(check()), std::nullopt);
  EXPECT_TRUE(forge_.latest_requests().empty());
}

TEST_F(CheckTest, ASettingSavedDuringASlowQuerySurvives) {
  forge_.latest("v0.3.6");
  // The forge takes the request but holds its reply until release_latest, so the settings can
  // change while the query is in flight.
  forge_.hold_latest();
  std::optional<std::string> result;
  // result is written on this thread and read only after join, which orders the write before the
  // read.
  std::thread checking([&] { result = run(check()); });
  // Waits for the request to arrive, bounded at ten seconds, so a check that never queries fails
  // the next assertion instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (forge_.latest_requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(forge_.latest_requests().size(), 1u);

  // The user links the device while the query is in flight.
  config::Config linked = stored();
  linked.server_url = "https://relay.test";
  linked.device_token = "token-saved-meanwhile";
  linked.accept_invalid_certs = true;
  // This save lands after check read the settings. check must store its result on top of what is
  // on disk at that point, or these three fields are lost.
  ASSERT_TRUE(config::save(linked));
  forge_.release_latest();
  checking.join();

  EXPECT_EQ(result, "v0.3.6");
  const config::Config after = stored();
  EXPECT_EQ(after.server_url, "https://relay.test");
  EXPECT_EQ(after.device_token, "token-saved-meanwhile");
  EXPECT_TRUE(after.accept_invalid_certs);
  EXPECT_EQ(after.update_latest, "v0.3.6");
}

TEST_F(CheckTest, DownloadChecksStatusAndSignatureBeforeWriting) {
  // The download lands in the test's own settings folder, which is then searched for leftover
  // temporary files.
  const fs::path target = home_.dir() / "vardune.update";
  // The literal is split after the hex escape because a \x escape takes every hex digit that
  // follows it, and E and F are hex digits.
  const std::string elf("\x7F" "ELF rest of a build", 19);
  const std::string url = forge_.url() + FakeRelease::asset_path("0.3.6", "vardune-linux-x64");
  // A build at 0.3.6, an HTML page at 0.3.7, and at 0.3.8 a redirect to where the 0.3.6 build is
  // stored; 0.3.9 has nothing.
  forge_.asset("0.3.6", "vardune-linux-x64", elf);
  forge_.asset("0.3.7", "vardune-linux-x64", "<html>not a build</html>");
  forge_.redirect_asset("0.3.8", "vardune-linux-x64", FakeRelease::asset_path("0.3.6", "vardune-linux-x64"));
  struct Case {
    const char* tag;
    std::string outcome;  // "ok" or the error
    const char* reason;
  };
  // The 0.3.9 error wraps the status error in a message naming the asset address. The 0.3.8 case
  // also passes its tag without a v.
  const Case cases[] = {
      {"v0.3.9", "Could not download " + forge_.url() + FakeRelease::asset_path("0.3.9", "vardune-linux-x64") +
                     ": HTTP status client error (404 Not Found) for url (" + forge_.url() +
                     FakeRelease::asset_path("0.3.9", "vardune-linux-x64") + ")",
       "no such asset"},
      {"v0.3.7", "The download does not look like a vardune build", "an answer that is not a build"},
      {"v0.3.6", "ok", "the build"},
      {"0.3.8", "ok", "a redirect to where the build is stored"},
  };
  for (const auto& c : cases) {
    // Removing the target first lets each case's existence check speak only for that case.
    fs::remove(target);
    Status done = run(download(c.tag, "vardune-linux-x64", target));
    EXPECT_EQ(done ? "ok" : done.error().to_string(), c.outcome) << c.reason;
    // Success and the target's presence must agree: a refused or failed download writes nothing at
    // the destination.
    EXPECT_EQ(fs::exists(target), static_cast<bool>(done)) << c.reason << ": nothing is written on failure";
    if (done) { EXPECT_EQ(testing::read_all(target), elf) << c.reason; }
    // No temporary file may be left in the folder after any case, success or failure.
    for (const auto& entry : fs::directory_iterator(home_.dir())) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << c.reason << ": " << entry.path() << " is left";
    }
  }
}

// An installer cannot be run before it is handed over, so nothing shows a cut one: it is taken
// only when its length was announced beforehand and all of it arrived.
TEST_F(CheckTest, AnInstallerIsTakenOnlyWhenItsAnnouncedLengthArrived) {
  const fs::path target = home_.dir() / "vardune-x64.msi";
  // The signature bytes, then 64 KiB of filler: 65,540 bytes in all.
  const std::string msi = std::string("\xD0\xCF\x11\xE0", 4) + std::string(std::size_t{64} << 10, 'm');
  char size[32];
  // The length in hex, the form a chunk size line takes: 65,540 is 10004.
  std::snprintf(size, sizeof size, "%zx", msi.size());
  forge_.asset("0.3.6", "vardune-x64.msi", msi);
  ApiReply cut;
  // No Content-Length and only the first 32,768 bytes before the connection closes, so the body's
  // end cannot be told from a cut.
  cut.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + msi.substr(0, std::size_t{32} << 10);
  forge_.asset_reply("0.3.7", "vardune-x64.msi", cut);
  ApiReply chunked;
  // The whole body as one chunk plus the closing zero chunk: complete by chunked framing, yet no
  // length was announced before it.
  chunked.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + msi + "\r\n0\r\n\r\n";
  forge_.asset_reply("0.3.8", "vardune-x64.msi", chunked);
  // Both answers without an announced length get this one refusal; only the asset served with a
  // known length succeeds.
  const std::string refused = "The download does not look like a vardune build: the server did not announce its length";
  struct Case {
    const char* tag;
    std::string outcome;  // "ok" or the error
    const char* reason;
  };
  const Case cases[] = {
      {"v0.3.6", "ok", "the length announced, and all of it arrived"},
      {"v0.3.7", refused, "no length announced, and the server closed part way"},
      {"v0.3.8", refused, "whole as chunks go, but with no length to hold it to"},
  };
  for (const auto& c : cases) {
    fs::remove(target);
    Status done = run(download(c.tag, "vardune-x64.msi", target));
    EXPECT_EQ(done ? "ok" : done.error().to_string(), c.outcome) << c.reason;
    EXPECT_EQ(fs::exists(target), static_cast<bool>(done)) << c.reason << ": nothing is written on failure";
    // EXPECT_TRUE on == keeps gtest from printing both 64 KiB values when they differ.
    if (done) { EXPECT_TRUE(testing::read_all(target) == msi) << c.reason; }
  }
}

// Serves one request with a chunked body (no length given beforehand, as a hostile or broken
// server may): `first` bytes, then, once let go, `rest` bytes and the end.
class ChunkedServer {
 public:
  // Binds to port 0 on the loopback address so the system picks a free port, listens, then serves
  // on a thread of its own; url reads the port back.
  ChunkedServer(std::string first, std::string rest) : first_(std::move(first)), rest_(std::move(rest)) {
    using boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~ChunkedServer() {
    // Letting go first means serve cannot be left waiting for go_ while the destructor joins it.
    let_go();
    // Closing the listener does not end a blocking accept: a connection of our own does.
    boost::system::error_code ignored;
    // Any error of this connection is ignored: it matters only when serve is still in accept.
    boost::asio::ip::tcp::socket knock(io_);
    knock.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // go_ is set under the lock so serve's wait cannot miss it; a second call only sets it again.
  void let_go() {
    std::lock_guard hold(lock_);
    go_ = true;
    wake_.notify_all();
  }

 private:
  // Frames bytes as one chunk: the size in hex, a line end, the bytes, a line end. For example,
  // three bytes abc give 3\r\nabc\r\n.
  static std::string chunk(const std::string& bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
  }
  // Handles one connection only. Errors go to ec and are ignored, because the throwing overloads
  // would end the process from this thread if the client left early.
  void serve() {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    boost::asio::streambuf request;
    // Reads up to the blank line that ends the request headers; the request itself is not
    // examined.
    boost::asio::read_until(socket, request, "\r\n\r\n", ec);
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Headers and the first chunk go out in a single write, all on the wire before the hold.
    boost::asio::write(socket, boost::asio::buffer(head + chunk(first_)), ec);
    std::unique_lock hold(lock_);
    // The rest is withheld until let_go, keeping the transfer open while the test looks at the
    // disk.
    wake_.wait(hold, [this] { return go_; });
    // The zero-size chunk ends the body.
    boost::asio::write(socket, boost::asio::buffer(chunk(rest_) + "0\r\n\r\n"), ec);
  }

  std::string first_, rest_;
  // io_ is declared before acceptor_, which is built on it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  // Guarded by lock_; only let_go sets it.
  bool go_ = false;
};

// A download goes to disk as it arrives: a large or endless answer never sits in memory whole.
TEST_F(CheckTest, ADownloadReachesTheDiskWhileItArrives) {
  // 4 MiB in all (4,194,304 bytes): the four signature bytes, then filler.
  const std::string first = "\x7F" "ELF" + std::string((4 << 20) - 4, 'a');
  // The server sends first, then holds back the remaining 1 MiB (1,048,576 bytes).
  ChunkedServer server(first, std::string(1 << 20, 'b'));
  // Overrides the fixture's address for this test only, so the download reaches this server.
  ScopedEnv forge("VARDUNE_RELEASE_URL", server.url());
  const fs::path target = home_.dir() / "vardune.update";
  // The download runs on its own thread, because this one must watch the disk and then let the
  // server go.
  auto done = std::async(std::launch::async, [&] { return run(download("v0.3.6", "vardune-linux-x64", target)); });

  // While the server holds the rest back, what came so far is already in a file beside the
  // destination (waited for with a bound, never timed).
  std::uintmax_t on_disk = 0;
  // At most 6,000 rounds of 10 ms, about a minute, ending as soon as the temporary file holds all
  // of first.
  for (int i = 0; i < 6000 && on_disk < first.size(); ++i) {
    std::this_thread::sleep_for(10ms);
    for (const auto& entry : fs::directory_iterator(home_.dir())) {
      std::error_code ec;
      // The error_code form of file_size keeps a file that vanishes between listing and sizing
      // from throwing.
      if (entry.path().filename().string().starts_with(".vardune.update.")) on_disk = fs::file_size(entry.path(), ec);
    }
  }
  // EXPECT, not ASSERT: the test must still reach let_go. done is destroyed before server, and its
  // destructor waits for a download that only the server's rest can finish.
  EXPECT_EQ(on_disk, first.size()) << "the part that arrived is on disk, not held in memory";
  EXPECT_FALSE(fs::exists(target)) << "the destination appears only once the download is whole";
  server.let_go();
  Status result = done.get();
  ASSERT_TRUE(result) << result.error().to_string();
  // first plus the held-back rest: 4 MiB + 1 MiB = 5,242,880 bytes.
  EXPECT_EQ(fs::file_size(target), first.size() + (1u << 20));
}

}  // namespace
}  // namespace vardune::update
