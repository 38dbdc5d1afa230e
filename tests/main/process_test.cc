// The real `vardune` binary, run as a user runs it: exit status and what lands on each stream.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/fake_relay.h"
#include "support/process_run.h"

namespace vardune {
namespace {

namespace fs = std::filesystem;

using testing::read_all;
using Outcome = testing::ProcessOutcome;

std::string quoted(const std::string& text) { return testing::shell_quoted(text); }

// A private settings folder per test, so nothing touches the user's own.
class ProcessTest : public ::testing::Test {
 protected:
  Outcome run(const std::vector<std::string>& args, const fs::path& binary = VARDUNE_BINARY,
              const std::string& env = "") {
    return home_.run(binary, args, env);
  }

  testing::ScratchHome home_{"process"};
  const fs::path& dir_ = home_.dir();
};

TEST_F(ProcessTest, NoArgumentsPrintsHelpOnStderrWithStatus2) {
  Outcome r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("vardune CLI - expose local ports through your own vardune server"), std::string::npos);
}

// The program starts and answers on both systems (a Windows build that cannot start at all fails
// here first).
TEST_F(ProcessTest, VersionGoesToStdout) {
  Outcome r = run({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("vardune ") + VARDUNE_VERSION + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ProcessTest, HelpRemovesTheLeftOverOfASelfUpdate) {
  // A copy of the binary in a folder of its own, with the file a self-update leaves behind.
  fs::create_directories(dir_ / "bin");
  const fs::path exe = dir_ / "bin" / fs::path(VARDUNE_BINARY).filename();  // vardune, or vardune.exe
  fs::copy_file(VARDUNE_BINARY, exe);
  std::ofstream(dir_ / "bin" / "vardune.old") << "previous";

  Outcome r = run({"--help"}, exe);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: vardune"), std::string::npos);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "vardune.old"));

  // Without such a file nothing is said.
  r = run({"--version"}, exe);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vardune 0.3.5\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ProcessTest, RejectedCommandLineExits2OnStderr) {
  Outcome r = run({"connect", "abc", "--port", "0x10"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("0x10"), std::string::npos);
}

TEST_F(ProcessTest, FlagGivenAValueIsAUsageError) {
  const struct {
    std::vector<std::string> args;
    const char* flag;
  } cases[] = {
      {{"http", "3000", "--plain=false"}, "--plain"},
      {{"http", "3000", "--keep-host=0"}, "--keep-host"},
      {{"tcp", "22", "--plain="}, "--plain"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.flag << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string("for '") + c.flag + "': a flag takes no value"), std::string::npos) << r.err;
  }
}

TEST_F(ProcessTest, CommandErrorIsOneLineWithStatus1) {
  Outcome r = run({"service", "install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ No server configured. Run `vardune login` or pass --server / VARDUNE_SERVER\n");
}

TEST_F(ProcessTest, ConfigSetThenShow) {
  // It says what it stored: "HTTP://myhost" was shown so and stored as "https://HTTP://myhost".
  Outcome r = run({"config", "set", "server-url", "HTTP://myhost"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Set server-url = http://myhost\n");
  EXPECT_EQ(run({"config", "get", "server-url"}).out, "http://myhost\n");

  r = run({"config", "set", "server-url", " myhost/// "});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Set server-url = https://myhost\n");

  r = run({"config", "show"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "server-url:           https://myhost\n"
            "accept-invalid-certs: false\n"
            "device-token:         (not set)\n");
  EXPECT_EQ(r.err, "");

  r = run({"config", "get", "colour"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "✗ Unknown key: colour\n");
}

// The settings folder's name is taken by a file: every command that needs the settings stops
// with the same error naming it, instead of running on defaults or saying only "Not a directory".
TEST_F(ProcessTest, AFileInPlaceOfTheSettingsFolderIsNamedByEveryCommand) {
  const fs::path folder = home_.config_dir() / "vardune";
  std::ofstream(folder) << "not a folder";
  const std::string want = "✗ Could not create the settings folder " + folder.string() + ": " + folder.string() +
                           " is not a folder\n";
  const std::vector<std::vector<std::string>> commands = {
      {"config", "show"},
      {"config", "set", "server-url", "https://relay.example"},
      {"http", "3000", "--plain"},
      {"login", "--token", "k", "--server", "http://127.0.0.1:9"},
      {"ls"},
  };
  for (const auto& args : commands) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, want) << args[0];
  }
  EXPECT_EQ(read_all(folder), "not a folder") << "the file is left alone";
}

TEST_F(ProcessTest, ExclusiveAccessOptionsFailBeforeAnyConnection) {
  // A relay that would notice a connection attempt.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor relay(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  relay.non_blocking(true);
  const std::string server = "http://127.0.0.1:" + std::to_string(relay.local_endpoint().port());

  Outcome r = run({"http", "3000", "--password", "x", "--require-login"}, VARDUNE_BINARY,
                  "VARDUNE_SERVER=" + quoted(server) + " VARDUNE_TOKEN=t");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ Use either --password or --require-login, not both\n");

  boost::system::error_code ec;
  boost::asio::ip::tcp::socket visitor(io);
  relay.accept(visitor, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block) << "the command connected to the relay";
}

// A user name before "@" makes a share link look like one server while it reaches another.
TEST_F(ProcessTest, ConnectRefusesAShareLinkWithAUserNameInItsServer) {
  fake::FakeRelay relay;
  const std::string host = "127.0.0.1:" + std::to_string(relay.port());
  const std::string code = "db-abcdefghijklmnopqrstuvwxyz";
  const std::string disguise = "relay.example.com-login-secure-account-verify";
  const struct {
    std::string link;
    const char* why;
  } cases[] = {
      {"http://" + disguise + "@" + host + "/@vardune/connect/" + code, "web link"},
      {"vardune://connect/" + code + "?server=http%3A%2F%2F" + disguise + "%40" + host, "scheme link, the @ encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Outcome r = run({"connect", c.link});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "✗ The server in that link carries a user name before \"@\": it would connect to " + host +
                         ". No vardune server needs one, so the link is refused\n");
  }
  EXPECT_TRUE(relay.log().events().empty()) << "the link reached the relay it hides";
}

}  // namespace
}  // namespace vardune
