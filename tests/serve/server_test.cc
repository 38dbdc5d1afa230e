#include "serve/server.h"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <thread>
#include <variant>

#include "base/runtime.h"
#include "serve/head.h"
#include "serve/loopback.h"
#include "support/name_swapper.h"
#include "support/symlink.h"
#include "support/wine.h"

namespace vardune::serve {
namespace {

namespace fs = std::filesystem;
using testing::exchange;
using testing::write_file;

constexpr const char* kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
    "Cache-Control: no-cache\r\nConnection: close\r\n\r\nNot Found";
constexpr const char* kMethodNotAllowed =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
    "Cache-Control: no-cache\r\nConnection: close\r\n\r\nMethod Not Allowed";

std::string get(const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

class ServeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The served folder sits next to a secret that no request may reach.
    write_file(outside_.path() / "secret.txt", "top secret");
    root_ = outside_.path() / "site";
    write_file(root_ / "hello.txt", "hello world");
    write_file(root_ / "docs" / "guide.md", "# guide");
    write_file(root_ / "with index" / "index.html", "<p>index</p>");
    write_file(root_ / "with index" / "other.txt", "x");
    write_file(root_ / "htm only" / "index.htm", "no");
    write_file(root_ / "linked index" / "page.txt", "<p>linked</p>");
    auto started = rt_.block_on(start(root_.string()));
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    port_ = started->port;
    guard_ = std::move(started->guard);
  }

  std::string ask(const std::string& request) { return exchange(port_, request); }

  // The folder's symbolic links, for the cases about them: one that leads to a folder outside,
  // one to a file outside, one to a file inside, and an index.html that links to a page beside
  // it. False where links cannot be made (a Windows user without the right): the other cases
  // still run.
  bool make_links() {
    return testing::make_symlink(outside_.path(), root_ / "out-dir", true) &&
           testing::make_symlink(outside_.path() / "secret.txt", root_ / "out-file.txt") &&
           testing::make_symlink(root_ / "hello.txt", root_ / "in-link.txt") &&
           testing::make_symlink("page.txt", root_ / "linked index" / "index.html");
  }

  Runtime rt_{4};
  testing::TempDir outside_;
  fs::path root_;
  std::uint16_t port_ = 0;
  TaskGuard guard_;
};

TEST_F(ServeServerTest, ExactAnswersForRedirect405And404) {
  EXPECT_EQ(ask(get("/docs?x=1")),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /docs/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ask(get("?x")),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ask(get("//docs", "HEAD")),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /docs/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ask(get("/", "POST")), kMethodNotAllowed);
  EXPECT_EQ(ask(get("/", "get")), kMethodNotAllowed);
  EXPECT_EQ(exchange(port_, "", /*shut_send=*/true), kMethodNotAllowed) << "nothing sent: empty method";
  EXPECT_EQ(ask(get("/missing.txt")), kNotFound);
  EXPECT_EQ(ask(get("/missing.txt", "HEAD")),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
            "Cache-Control: no-cache\r\nConnection: close\r\n\r\n");
}

TEST_F(ServeServerTest, FilesAndHead) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n"
      "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(ask(get("/hello.txt")), head + "hello world");
  EXPECT_EQ(ask(get("/hello.txt", "HEAD")), head);
  EXPECT_EQ(ask(get("/hell%6F.txt?v=2")), head + "hello world");
  EXPECT_EQ(body_of(ask(get("/with%20index/"))), "<p>index</p>");
  EXPECT_NE(ask(get("/htm%20only/")).find("Index of /htm only/"), std::string::npos) << "index.htm is no index";
  if (!make_links()) return;
  EXPECT_EQ(body_of(ask(get("/in-link.txt"))), "hello world") << "a link that stays inside is served";
  EXPECT_EQ(ask(get("/linked%20index/")),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 13\r\n"
            "Cache-Control: no-cache\r\nConnection: close\r\n\r\n<p>linked</p>")
      << "an index.html that links to another file inside is still the folder's HTML page";
}

TEST_F(ServeServerTest, NothingOutsideTheFolderIsRead) {
  struct Case {
    const char* target;
    const char* why;
    bool link = false;
  };
  const Case cases[] = {
      {"/../secret.txt", "parent segment"},
      {"/docs/../../secret.txt", "parent after a folder"},
      {"/%2e%2e/secret.txt", "escaped parent"},
      {"/docs/%2E%2E/%2e%2e/secret.txt", "escaped parents, mixed case"},
      {"/..%2fsecret.txt", "parent with an escaped slash"},
      {"/..%5csecret.txt", "escaped backslash"},
      {"/hello.txt%00.png", "escaped NUL"},
      {"../secret.txt", "target without a leading slash"},
      {"/out-file.txt", "link to a file outside", true},
      {"/out-dir/secret.txt", "file under a link to a folder outside", true},
      {"/out-dir/", "link to a folder outside", true},
  };
  const bool links = make_links();
  for (const auto& c : cases) {
    if (c.link && !links) continue;
    EXPECT_EQ(ask(get(c.target)), kNotFound) << c.why;
  }
}

// Another program changes a name on the way to a file of the served folder, again and again, as
// fast as a loop of renames goes, while a visitor asks for the file: at whatever moment the
// server looks, what it opens must lie inside. Checking the path and then opening it lets the
// outside file through.
TEST_F(ServeServerTest, NamesSwappedForLinksOutNeverServeTheFileOutside) {
  write_file(root_ / "in" / "passwd", "inside");
  write_file(root_ / "d" / "passwd", "inside");
  write_file(root_ / "f", "inside");
  const fs::path etc = outside_.path() / "etc";
  write_file(etc / "passwd", "outside");
  if (!testing::make_symlink(root_ / "in", root_ / "to", true) || !testing::make_symlink(etc, root_ / "link", true) ||
      !testing::make_symlink(etc / "passwd", root_ / "flink")) {
    return;
  }
  using Swapper = testing::NameSwapper;
  struct Race {
    std::variant<Swapper::Retarget, Swapper::Trade> way;
    const char* target;
    const char* why;
  };
  const Race races[] = {
      {Swapper::Retarget{root_ / "to", root_ / "in", etc}, "/to/passwd",
       "a link on the way whose target turns from a folder inside to one outside"},
      {Swapper::Trade{root_ / "d", root_ / "link"}, "/d/passwd", "a folder on the way traded for a link out"},
      {Swapper::Trade{root_ / "f", root_ / "flink"}, "/f", "a file traded for a link to a file outside"},
  };
  // A request under wine costs milliseconds on a busy machine; the unchecked server let the file
  // outside through in about one request of ten.
  const int requests = testing::under_wine() ? 1000 : 3000;
  for (const auto& race : races) {
    std::optional<Swapper> swapper;
    std::visit([&](const auto& way) { swapper.emplace(way); }, race.way);
    int outside = 0, inside = 0, not_found = 0;
    for (int i = 0; i < requests; ++i) {
      const std::string answer = ask(get(race.target));
      if (body_of(answer) == "outside") ++outside;
      if (body_of(answer) == "inside") ++inside;
      if (answer == kNotFound) ++not_found;
    }
    const long changes = swapper->stop();
    std::cout << "[   race   ] " << race.why << ": " << requests << " requests, " << changes
              << " changes of the name: " << inside << " inside, " << outside << " outside, " << not_found
              << " not found" << std::endl;
    EXPECT_EQ(outside, 0) << race.why << ": the file outside the folder was served";
    EXPECT_EQ(inside + outside + not_found, requests)
        << race.why << ": what is opened is what is served, and no request goes unanswered";
    // Both states were met, or the race showed nothing.
    EXPECT_GT(inside, 0) << race.why;
    EXPECT_GT(not_found, 0) << race.why;
  }
}

TEST_F(ServeServerTest, Listing) {
  const bool links = make_links();
  const std::string root = ask(get("/"));
  EXPECT_NE(root.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  const std::string page = body_of(root);
  EXPECT_NE(page.find("<title>Index of /</title>"), std::string::npos);
  EXPECT_EQ(page.find("../"), std::string::npos);
  // Folders first (links to folders are not folders), then files by lower-cased name.
  const auto docs = page.find(">docs/<");
  const auto htm = page.find(">htm only/<");
  const auto hello = page.find(">hello.txt<");
  ASSERT_NE(docs, std::string::npos);
  EXPECT_LT(docs, htm);
  EXPECT_LT(htm, hello);
  EXPECT_NE(page.find("<a href=\"hello.txt\">hello.txt</a></td><td class=\"s\">11 B</td>"), std::string::npos);
  if (links && !testing::skipped_under_wine("wine shows a link as what it leads to, so the listing "
                                            "cannot show a link's own type and size")) {
    EXPECT_NE(page.find(">out-dir<"), std::string::npos) << "a link to a folder is no folder";
    EXPECT_LT(hello, page.find(">out-dir<"));
    // A link is listed by its own metadata: the one that leads out of the folder says nothing
    // of the file outside (10 bytes), only its own length (Windows gives a link none).
#ifdef _WIN32
    const std::string link_size = "0 B";
#else
    const std::string link_size = std::to_string((outside_.path() / "secret.txt").string().size()) + " B";
#endif
    EXPECT_NE(page.find(">out-file.txt</a></td><td class=\"s\">" + link_size + "</td>"), std::string::npos) << page;
    EXPECT_EQ(page.find(">out-file.txt</a></td><td class=\"s\">10 B</td>"), std::string::npos) << page;
  }

  const std::string docs_page = body_of(ask(get("/docs/")));
  EXPECT_NE(docs_page.find("<h1>Index of /docs/</h1><table><tr><td><a href=\"../\">../</a>"), std::string::npos);
  const std::string head_only = ask(get("/docs/", "HEAD"));
  EXPECT_EQ(body_of(head_only), "");
  EXPECT_NE(head_only.find("Content-Length: " + std::to_string(docs_page.size()) + "\r\n"), std::string::npos);
}

TEST_F(ServeServerTest, HeadLimits) {
  std::string big = "GET /hello.txt HTTP/1.1\r\n";
  for (int i = 0; i < 300; ++i) big += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
  big += "\r\n";
  ASSERT_GT(big.size(), kMaxHeadBytes);
  EXPECT_EQ(body_of(ask(big)), "hello world") << "a head past 16 KiB is still answered";

  EXPECT_EQ(ask("GET /hello.txt HTTP/1.1\r\nX: " + std::string(kMaxLineBytes, 'a') + "\r\n\r\n"), "")
      << "an overlong header line closes without an answer";
  EXPECT_EQ(ask("GET /\xFF HTTP/1.1\r\n\r\n"), "") << "not UTF-8";
}

TEST_F(ServeServerTest, TenMegabyteRequestLineIsCutOff) {
  // The server closes after one line's worth; the rest of our writing then fails.
  EXPECT_EQ(ask("GET /" + std::string(10 * 1024 * 1024, 'a')), "");
}

TEST_F(ServeServerTest, DroppingTheGuardClosesTheListener) {
  guard_ = TaskGuard();
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = testing::refused(port_);
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(closed);
}

TEST(ServeStartTest, MissingFolder) {
  Runtime rt(1);
  auto started = rt.block_on(start("/no/such/folder"));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().to_string(), "Cannot read directory /no/such/folder: No such file or directory");
}

}  // namespace
}  // namespace vardune::serve
