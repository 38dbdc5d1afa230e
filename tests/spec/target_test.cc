// Target texts as users type them, folders, routes and the display lines of targets.
#include "spec/target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include "support/temp_dir.h"

namespace vardune::spec {

// Readable failures.
void PrintTo(const TargetAddr& addr, std::ostream* os) { *os << address_text(addr); }
// gtest finds these overloads by argument-dependent lookup in this namespace, so failed
// comparisons print the user-facing text instead of raw bytes.
void PrintTo(const Target& target, std::ostream* os) { *os << target_text(target); }

namespace {

namespace fs = std::filesystem;

TEST(ParseTargetTest, Accepted) {
  struct Case {
    std::string text;
    TargetAddr expected;
    std::string shown;
    const char* why;
  };
  const Case cases[] = {
      {"3000", {"127.0.0.1", 3000, false}, "127.0.0.1:3000", "bare port"},
      {"+3000", {"127.0.0.1", 3000, false}, "127.0.0.1:3000", "plus sign"},
      {" \t3000\xE2\x80\x83 ", {"127.0.0.1", 3000, false}, "127.0.0.1:3000", "Unicode blanks trimmed"},
      {"443", {"127.0.0.1", 443, false}, "127.0.0.1:443", "a bare port never means TLS"},
      {"localhost:443", {"localhost", 443, true}, "https://localhost:443", "443 without scheme means TLS"},
      {"http://localhost:443", {"localhost", 443, false}, "localhost:443", "http never TLS"},
      {"https://localhost", {"localhost", 443, true}, "https://localhost:443", "https default port"},
      {"http://localhost", {"localhost", 80, false}, "localhost:80", "http default port"},
      {"HTTPS://Example:8443/some/path?x#y", {"Example", 8443, true}, "https://Example:8443",
       "scheme case-insensitive, host case kept, path dropped"},
      {"http://h?q=1:2", {"h", 80, false}, "h:80", "query ends the authority before its colon"},
      {"[::1]:3000", {"::1", 3000, false}, "[::1]:3000", "bracketed v6 with port"},
      {"https://[::1]", {"::1", 443, true}, "https://[::1]:443", "bracketed v6, scheme default"},
      {"::1", {":", 1, false}, "[:]:1", "unbracketed v6: the last colon decides"},
      {"10.0.0.5:00080", {"10.0.0.5", 80, false}, "10.0.0.5:80", "leading zeros"},
  };
  for (const auto& c : cases) {
    auto got = parse_target(c.text);
    ASSERT_TRUE(got.ok()) << c.why << ": " << got.error().to_string();
    // The expected address is built from host, port and TLS flag in that order; the display form
    // is checked on its own.
    EXPECT_EQ(*got, c.expected) << c.why;
    EXPECT_EQ(address_text(*got), c.shown) << c.why;
  }
}

TEST(ParseTargetTest, Refused) {
  struct Case {
    std::string text;
    std::string message;
    const char* why;
  };
  // "Invalid port in" means a port was found but failed, with an integer-parse reason. Digits are
  // read in order, so "70000x" overflows before its bad digit. Port 0 is refused after parsing,
  // however it is written. "Invalid target" with the usage hint means no port could be found;
  // drive-letter paths are not read as host and port. Without the hint it means an empty host or
  // scheme.
  const Case cases[] = {
      {"65536", "Invalid target \"65536\": use <port>, <host>:<port> or https://<host>[:<port>]",
       "too large for a port, and no colon"},
      {"-1", "Invalid target \"-1\": use <port>, <host>:<port> or https://<host>[:<port>]", "minus sign"},
      {"  ", "Invalid target \"\": use <port>, <host>:<port> or https://<host>[:<port>]", "blank"},
      {"ftp://host", "Invalid target \"ftp://host\": ftp:// is not supported, use http:// or https://", "ftp"},
      {"FTP://host", "Invalid target \"FTP://host\": ftp:// is not supported, use http:// or https://",
       "scheme shown lower-cased"},
      {"://host", "Invalid target \"://host\": :// is not supported, use http:// or https://", "empty scheme"},
      {"localhost:", "Invalid port in \"localhost:\": cannot parse integer from empty string", "empty port"},
      {"localhost:99999", "Invalid port in \"localhost:99999\": number too large to fit in target type", "big port"},
      {"localhost:3000/app", "Invalid port in \"localhost:3000/app\": invalid digit found in string",
       "path without scheme stays in the port"},
      {"h:70000x", "Invalid port in \"h:70000x\": number too large to fit in target type",
       "overflow seen before the bad digit"},
      {"h:+", "Invalid port in \"h:+\": invalid digit found in string", "sign alone"},
      {"C:\\site", "Invalid target \"C:\\site\": use <port>, <host>:<port> or https://<host>[:<port>]",
       "a Windows folder that does not exist is no host with a port"},
      {"d:/site", "Invalid target \"d:/site\": use <port>, <host>:<port> or https://<host>[:<port>]",
       "the same with forward slashes"},
      {"https://h:-1", "Invalid port in \"https://h:-1\": invalid digit found in string", "negative port"},
      {"0", "Invalid port in \"0\": use a port from 1 to 65535", "port zero reaches no service"},
      {" +000 ", "Invalid port in \"+000\": use a port from 1 to 65535", "written another way"},
      {"localhost:0", "Invalid port in \"localhost:0\": use a port from 1 to 65535", "with a host"},
      {"https://h:0/app", "Invalid port in \"https://h:0/app\": use a port from 1 to 65535", "in a URL"},
      {"[::1]:0", "Invalid port in \"[::1]:0\": use a port from 1 to 65535", "after an IPv6 literal"},
      {":3000", "Invalid target \":3000\"", "empty host"},
      {"http://", "Invalid target \"http://\"", "scheme alone"},
      {"https://", "Invalid target \"https://\"", "scheme alone, https"},
      {"https://:8443", "Invalid target \"https://:8443\"", "port without host"},
      {"[]:80", "Invalid target \"[]:80\"", "brackets only"},
      {"localhost", "Invalid target \"localhost\": use <port>, <host>:<port> or https://<host>[:<port>]",
       "host without port"},
      {"[::1]", "Invalid target \"[::1]\": use <port>, <host>:<port> or https://<host>[:<port>]",
       "bracketed v6 without port or scheme"},
  };
  for (const auto& c : cases) {
    auto got = parse_target(c.text);
    // ASSERT ends the test on an unexpected success before error() is read.
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_EQ(got.error().to_string(), c.message) << c.why;
  }
}

/// A scratch folder with one sub-folder "site" and one file "notes.txt"; the tests run inside it
/// so that relative paths behave as a user's would.
class TargetFilesTest : public ::testing::Test {
 protected:
  // Records the working directory, builds the contents, then moves into the scratch root so
  // relative names resolve there.
  void SetUp() override {
    previous_ = fs::current_path();
    fs::create_directories(root_ / "site");
    // A folder whose name contains = shows that a route splits only at its first =.
    fs::create_directories(root_ / "a=b");
    // The temporary ofstream writes and closes the file within this statement.
    std::ofstream(root_ / "notes.txt") << "x";
    fs::current_path(root_);
  }
  // TearDown runs before the members are destroyed, so the working directory leaves the scratch
  // folder before tmp_ goes.
  void TearDown() override { fs::current_path(previous_); }
  fs::path previous_;
  testing::TempDir tmp_{"target"};
  // Binds into tmp_, which is declared first and so is already constructed.
  const fs::path& root_ = tmp_.path();
};

TEST_F(TargetFilesTest, FolderTarget) {
  // folder_target keeps the path exactly as given, inside a RouteTarget.
  auto folder = folder_target("site");
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, RouteTarget(Folder{"site"}));

  auto missing = folder_target("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "\"nope\" does not exist");

  // serve_target refuses a file and suggests the http command for the same name.
  auto file = serve_target("notes.txt");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().to_string(),
            "\"notes.txt\" is not a directory - use `vardune http notes.txt` for a port or host:port");

  // The leading ./ and trailing slash survive in both the value and the display text.
  auto served = serve_target("./site/");
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(*served, Target(Folder{"./site/"})) << "path kept exactly as typed";
  EXPECT_EQ(target_text(*served), "./site/ (static files)");
}

// Typed names are UTF-8 on every system; on Windows a path made from narrow text would read it
// in the ANSI code page and miss a folder whose name is not ASCII.
TEST_F(TargetFilesTest, FolderNamesBeyondAsciiAreFound) {
  const std::string name = "caf\u00e9 \u4e2d";
  // Built through std::u8string so fs::path takes the bytes as UTF-8 when the folder is created.
  fs::create_directories(root_ / fs::path(std::u8string(name.begin(), name.end())));
  // The plain std::string must find the same folder, so folder_target has to read it as UTF-8 too.
  auto relative = folder_target(name);
  ASSERT_TRUE(relative.ok()) << relative.error().to_string();
  EXPECT_EQ(*relative, RouteTarget(Folder{name}));
  EXPECT_TRUE(is_existing_dir(tmp_.str() + "/" + name)) << "an absolute path with the same name";
  // A name one character off must not match.
  EXPECT_FALSE(is_existing_dir(tmp_.str() + "/cafe \u4e2d")) << "a different name is not found";
}

TEST_F(TargetFilesTest, HttpTargetWithRoutes) {
  // Without routes, a port or an existing folder comes back as a plain Target, not wrapped in
  // Routes.
  auto plain = http_target("3000", {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, Target(TargetAddr{"127.0.0.1", 3000, false}));

  auto folder = http_target("site", {});
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, Target(Folder{"site"})) << "an existing directory serves files";

  // Each route is <prefix>=<target>, split at the first =, so "/a=h=1:80" gives host "h=1" and
  // "/x=a=b" finds the folder "a=b". Prefixes are normalized, so "/api/" becomes "/api". The list
  // keeps input order behind the main target, which sits at "/" even when a later route also
  // claims "/".
  auto routed = http_target("3000", {"/api/=4000", "/files=site", "/=5000", "/a=h=1:80", "/x=a=b"});
  ASSERT_TRUE(routed.ok()) << routed.error().to_string();
  const Routes expected{{
      {TargetAddr{"127.0.0.1", 3000, false}, "/"},
      {TargetAddr{"127.0.0.1", 4000, false}, "/api"},
      {Folder{"site"}, "/files"},
      {TargetAddr{"127.0.0.1", 5000, false}, "/"},
      {TargetAddr{"h=1", 80, false}, "/a"},
      {Folder{"a=b"}, "/x"},
  }};
  EXPECT_EQ(*routed, Target(expected));
  // The display shows the main target and counts only the added routes, five here.
  EXPECT_EQ(target_text(*routed), "127.0.0.1:3000 +5 routes");
}

TEST_F(TargetFilesTest, HttpTargetStopsAtTheFirstError) {
  struct Case {
    std::string target;
    std::vector<std::string> routes;
    std::string message;
    const char* why;
  };
  // The main target is checked first, then each route in order, and the first failure is returned.
  // In the second row "/a=1" passes and "api=4000" fails before "/b" is reached. A route without =
  // has its own message. An existing file is neither a folder nor an address.
  const Case cases[] = {
      {"ftp://x", {"api=1"}, "Invalid target \"ftp://x\": ftp:// is not supported, use http:// or https://",
       "main target first"},
      {"3000", {"/a=1", "api=4000", "/b"}, "Route prefix \"api\" must start with /", "routes in order"},
      {"3000", {"/b", "api=4000"}, "Invalid route \"/b\": use <prefix>=<target>", "route without ="},
      {"3000", {"/a=nope"}, "Invalid target \"nope\": use <port>, <host>:<port> or https://<host>[:<port>]",
       "route target neither folder nor address"},
      {"3000", {"/a=b=c"}, "Invalid target \"b=c\": use <port>, <host>:<port> or https://<host>[:<port>]",
       "the target is everything after the first ="},
      {"notes.txt", {}, "Invalid target \"notes.txt\": use <port>, <host>:<port> or https://<host>[:<port>]",
       "a file is no folder"},
  };
  for (const auto& c : cases) {
    auto got = http_target(c.target, c.routes);
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_EQ(got.error().to_string(), c.message) << c.why;
  }
}

TEST(TargetTextTest, RoutesShowTheMainTarget) {
  // Route display keeps the main target's own form, https and IPv6 brackets included.
  EXPECT_EQ(target_text(with_routes(Folder{"www"}, {{TargetAddr{"::1", 8443, true}, "/api"}})), "www +1 routes");
  EXPECT_EQ(target_text(with_routes(TargetAddr{"::1", 8443, true}, {{Folder{"www"}, "/s"}})),
            "https://[::1]:8443 +1 routes");
  // A non-TLS address on 443 shows no scheme.
  EXPECT_EQ(target_text(TargetAddr{"db", 443, false}), "db:443");
}

TEST(WithRoutesTest, EmptyListKeepsTheMainTarget) {
  // An empty route list returns the main target itself, equal to the unwrapped Target.
  EXPECT_EQ(with_routes(TargetAddr{"h", 1, false}, {}), Target(TargetAddr{"h", 1, false}));
  EXPECT_EQ(with_routes(Folder{"d"}, {}), Target(Folder{"d"}));
}

}  // namespace
}  // namespace vardune::spec
