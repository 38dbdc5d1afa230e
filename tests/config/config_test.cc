// Loading and saving config.json in a temporary settings folder, the environment overrides,
// and the `config get|set|show` actions.
#include "config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/barrier.h"
#include "support/restricted_child.h"
#include "support/settings_home.h"

#ifdef __linux__
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace vardune::config {
namespace {

namespace fs = std::filesystem;

Config with_server_for_test() {
  Config c;
  c.server_url = "https://a";
  return c;
}

/// A fresh settings home for each test; the variables that tests set are put back with it.
class ConfigStoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.settings_dir(); }
  fs::path file() const { return dir() / "config.json"; }

  void write_file(const std::string& bytes) {
    fs::create_directories(dir());
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  std::string read_back() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  /// What the folder holds besides the file and the lock that writers take turns with.
  std::vector<std::string> others_in_folder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir())) {
      const std::string name = entry.path().filename().string();
      if (name != "config.json" && name != "config.json.lock") names.push_back(name);
    }
    return names;
  }

  testing::SettingsHome home_;
};

TEST_F(ConfigStoreTest, MissingFileLoadsAsDefaultAndCreatesOnlyTheFolder) {
  auto config = load();
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_EQ(*config, Config{});
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_FALSE(fs::exists(file()));
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

TEST_F(ConfigStoreTest, SaveWritesTheExactBytesPrivately) {
  Config config;
  config.server_url = "https://relay.example";
  config.device_token = "secret";
  config.update_checked_at = 1700000000;
  ASSERT_TRUE(save(config).ok());
  EXPECT_EQ(read_back(), encode(config));
  EXPECT_EQ(read_back().back(), '}');
#ifndef _WIN32
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  auto again = load();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, config);
  EXPECT_EQ(others_in_folder(), std::vector<std::string>{}) << "no temporary files";
}

TEST_F(ConfigStoreTest, UnknownKeysLoadAndTheNextSaveDropsThem) {
  write_file("{\"server_url\": \"https://a\", \"from_a_newer_version\": [1, {\"x\": null}]}");
  auto config = load();
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  ASSERT_TRUE(save(*config).ok());
  EXPECT_EQ(read_back(), encode(with_server_for_test()));
}

TEST_F(ConfigStoreTest, LoadErrors) {
  struct Case {
    std::string bytes;
    std::string message;
    const char* why;
  };
  const Case cases[] = {
      {"{\"server_url\": \"a\", \"server_url\": \"b\"}",
       "Failed to parse config: duplicate field `server_url` at line 1 column 32", "duplicate key"},
      {"[null, null, false, 0, null, null]", "Failed to parse config: trailing characters at line 1 column 30",
       "six elements"},
      {"{\"server_url\": \"\xC3\x28\"}", "stream did not contain valid UTF-8", "invalid UTF-8 is a read error"},
      {"{\"server_url\": \"https://a\"", "Failed to parse config: EOF while parsing an object at line 1 column 26",
       "truncated file"},
  };
  for (const auto& c : cases) {
    write_file(c.bytes);
    auto config = load();
    ASSERT_FALSE(config.ok()) << c.why;
    EXPECT_EQ(config.error().to_string(), c.message) << c.why;
    EXPECT_EQ(read_back(), c.bytes) << c.why << ": a failed load leaves the file alone";
  }
}

TEST_F(ConfigStoreTest, LargeFileParsesOrFailsCleanly) {
  const std::string padding(8 << 20, ' ');
  write_file("{\"server_url\": \"https://a\"," + padding + "\"skipped\": \"" + std::string(4 << 20, 'x') + "\"}");
  auto config = load();
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_EQ(config->server_url, "https://a");

  write_file("{\"server_url\": \"" + std::string(4 << 20, 'x'));
  auto truncated = load();
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().message(), "Failed to parse config");
}

TEST_F(ConfigStoreTest, NoSettingsFolderIsAnError) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows always has a roaming application-data folder";
#endif
  home_.set("XDG_CONFIG_HOME", std::nullopt);
  home_.set("HOME", std::nullopt);
  for (auto result : {load().ok() ? std::string() : load().error().to_string(),
                      save(Config{}).ok() ? std::string() : save(Config{}).error().to_string(),
                      path().ok() ? std::string() : path().error().to_string()}) {
    EXPECT_EQ(result, "No config directory");
  }
}

#ifdef __linux__
TEST_F(ConfigStoreTest, FailedSaveLeavesThePreviousFileWhole) {
  Config before;
  before.server_url = "https://before";
  before.device_token = "old-token";
  ASSERT_TRUE(save(before).ok());
  const std::string old_bytes = read_back();

  // A file size limit below the new content makes the write fail even for root, like a full disk.
  Config after = before;
  after.device_token = std::string(4096, 't');
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limit{}, saved_limit{};
  ::getrlimit(RLIMIT_FSIZE, &saved_limit);
  limit.rlim_cur = 64;
  limit.rlim_max = saved_limit.rlim_max;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  const Status result = save(after);
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().to_string().starts_with("Could not write " + file().string() + ": "))
      << result.error().to_string();
  EXPECT_EQ(read_back(), old_bytes);
  EXPECT_EQ(others_in_folder(), std::vector<std::string>{}) << "temporary file left";
}
#endif

TEST_F(ConfigStoreTest, UnreadableFileIsTheReadErrorNamingTheFile) {
  fs::create_directories(file());  // metadata reads fine, the read itself fails
  auto config = load();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().to_string(), "Could not read " + file().string() + ": Is a directory");
}

// A settings file that is a link to an endless device would otherwise be read until memory runs
// out; a file over the cap is refused, by name, at once.
TEST_F(ConfigStoreTest, OversizedFileIsRefusedByName) {
  const std::string too_large = "Could not read " + file().string() + ": it is larger than 16 MiB";
  fs::create_directories(dir());
  const struct {
    std::uintmax_t size;  // of a sparse file: quick to make, read as zero bytes
    std::string want;
    const char* why;
  } cases[] = {
      {kMaxUserFile + 1, too_large, "one byte over"},
      {kMaxUserFile, "Failed to parse config: expected value at line 1 column 1", "at the cap it is read (and parsed)"},
  };
  for (const auto& c : cases) {
    { std::ofstream(file(), std::ios::trunc); }
    fs::resize_file(file(), c.size);
    auto config = load();
    EXPECT_EQ(config.ok() ? "" : config.error().to_string(), c.want) << c.why;
  }

#ifdef __linux__
  // An endless device: in a child with a memory cap, so that reading without end fails the test
  // instead of exhausting the machine. A device is refused before anything is read.
  fs::remove(file());
  fs::create_symlink("/dev/zero", file());
  EXPECT_TRUE(testing::with_memory_cap(256 << 20, [&] {
    auto config = load();
    return !config.ok() &&
           config.error().to_string() == "Could not read " + file().string() + ": it is a device, not a regular file";
  }));
#endif
}

// When the settings folder's name is taken by a file, every use of the settings says so and
// names it, instead of carrying on with defaults.
TEST_F(ConfigStoreTest, AFileInPlaceOfTheSettingsFolderIsReportedByName) {
  fs::create_directories(home_.config_home());
  std::ofstream(dir()) << "not a folder";
  const std::string want =
      "Could not create the settings folder " + dir().string() + ": " + dir().string() + " is not a folder";
  EXPECT_EQ(load().ok() ? "" : load().error().to_string(), want);
  EXPECT_EQ(save(Config{}).ok() ? "" : save(Config{}).error().to_string(), want);
  EXPECT_EQ(path().ok() ? "" : path().error().to_string(), want);
}

// Folder modes are a POSIX notion: a read-only folder on Windows still takes new files.
#ifdef __linux__
TEST_F(ConfigStoreTest, SaveIntoAReadOnlyFolderFailsAndKeepsTheFile) {
  ASSERT_TRUE(save(with_server_for_test()).ok());
  const std::string old_bytes = read_back();
  fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec);
  // As an ordinary user: root would write into the folder whatever its mode.
  const bool refused = testing::as_ordinary_user({home_.dir()}, [] {
    Config other;
    other.server_url = "https://other";
    return !save(other).ok();
  });
  EXPECT_TRUE(refused);
  EXPECT_EQ(read_back(), old_bytes);
}
#endif

TEST_F(ConfigStoreTest, ServerResolution) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "nothing anywhere"},
      {std::nullopt, "http://h:8080/", "http://h:8080", "stored value normalised again"},
      {std::nullopt, "", "https://", "stored empty text counts"},
      {" myhost ", "https://stored", "https://myhost", "environment wins, trimmed and normalised"},
      {" \t ", "https://stored", "https://stored", "blank environment is ignored"},
      {"", std::nullopt, std::nullopt, "empty environment is ignored"},
      {"\xFF", "https://stored", "https://stored", "environment that is not UTF-8 is ignored"},
  };
  for (const auto& c : cases) {
    home_.set("VARDUNE_SERVER", c.env);
    Config config;
    config.server_url = c.stored;
    EXPECT_EQ(server(config), c.expected) << c.why;
  }
}

TEST_F(ConfigStoreTest, Credentials) {
  struct Case {
    std::optional<std::string> env_server, env_token, stored_server, stored_token;
    std::string expected;  // "server|token" or the error
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "https://s", "tok", "https://s|tok", "stored pair"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "No server configured. Run `vardune login` or pass --server / VARDUNE_SERVER", "server error wins"},
      {std::nullopt, std::nullopt, "https://s", std::nullopt, "This device is not linked. Run `vardune login` first",
       "no token"},
      {std::nullopt, std::nullopt, "https://s", "", "https://s|", "stored empty token counts as linked"},
      {std::nullopt, "  env-tok  ", "https://s", "tok", "https://s|  env-tok  ", "env token used untrimmed"},
      {std::nullopt, "   ", "https://s", "tok", "https://s|tok", "blank env token ignored"},
      {"env.host", std::nullopt, std::nullopt, "tok", "https://env.host|tok", "env server alone suffices"},
  };
  for (const auto& c : cases) {
    home_.set("VARDUNE_SERVER", c.env_server);
    home_.set("VARDUNE_TOKEN", c.env_token);
    Config config;
    config.server_url = c.stored_server;
    config.device_token = c.stored_token;
    auto got = credentials(config);
    const std::string text = got.ok() ? got->server + "|" + got->token : got.error().to_string();
    EXPECT_EQ(text, c.expected) << c.why;
  }
}

std::string user_name_refusal(const std::string& contacted) {
  return "That URL carries a user name before \"@\": it would connect to " + contacted +
         ". No vardune server needs one, so the URL is refused";
}

std::string scheme_refusal(const std::string& scheme) {
  return "That URL begins with \"" + scheme + "\": a vardune server is reached over https:// or http://";
}

// A user name before "@" makes a server URL look like one host while it reaches another, and
// libcurl would send the name as credentials: refused in whatever form it is taken in.
TEST(ServerUrlTest, AUserNameIsRefusedAndEverythingElseNormalised) {
  const struct {
    const char* in;
    std::string out;  // the normalised URL, or the error
    const char* why;
  } cases[] = {
      {" http://relay.example.com:8080/ ", "http://relay.example.com:8080", "normalised as before"},
      {"relay.example.com", "https://relay.example.com", "no scheme"},
      {"https://relay.example.com/x@y", "https://relay.example.com/x@y", "an @ in the path is no user name"},
      {"http://relay.example.com-login@127.0.0.1:9", user_name_refusal("127.0.0.1:9"), "the disguise"},
      {"relay.example.com-login@127.0.0.1:9/", user_name_refusal("127.0.0.1:9"), "without a scheme too"},
      {" https://user:secret@relay.example.com ", user_name_refusal("relay.example.com"), "name and password"},
      {"HTTP://Relay.Example:8080/", "http://Relay.Example:8080", "the scheme in any case, stored lower-case"},
      {"hTTpS://relay.example", "https://relay.example", "mixed case"},
      {"relay.example:8443", "https://relay.example:8443", "a port is no scheme"},
      {"ftp://relay.example", scheme_refusal("ftp://"), "another scheme"},
      {" FTP://relay.example/ ", scheme_refusal("FTP://"), "quoted as typed"},
      {"ws://relay.example", scheme_refusal("ws://"), "not even the relay's own"},
      {"git+ssh://relay.example", scheme_refusal("git+ssh://"), "a scheme with a plus"},
      {"ftp://relay.example-login@127.0.0.1:9", scheme_refusal("ftp://"), "the scheme is named first"},
  };
  for (const auto& c : cases) {
    const auto got = server_url(c.in);
    EXPECT_EQ(got.ok() ? *got : got.error().to_string(), c.out) << c.why;
  }
}

// Where the configured server comes from decides the hint; VARDUNE_SERVER still wins over the
// settings, so a good one there is used whatever the settings hold.
TEST_F(ConfigStoreTest, AConfiguredServerWithAUserNameIsRefusedBeforeItIsContacted) {
  const std::string kStoredHint = "It comes from the settings: replace it with `vardune config set server-url <url>`";
  const std::string kEnvHint = "It comes from VARDUNE_SERVER: set that to your server's URL, or unset it";
  const struct {
    std::optional<std::string> env;
    std::optional<std::string> stored;
    std::string expected;  // the server, "none", or the error and its hint
    const char* why;
  } cases[] = {
      {std::nullopt, "http://relay.example.com-login@127.0.0.1:9", user_name_refusal("127.0.0.1:9") + " / " + kStoredHint,
       "stored"},
      {"http://u@127.0.0.1:9", "https://stored", user_name_refusal("127.0.0.1:9") + " / " + kEnvHint, "environment"},
      {"https://env", "http://u@127.0.0.1:9", "https://env", "the environment's good one is used"},
      {" ", "http://u@127.0.0.1:9", user_name_refusal("127.0.0.1:9") + " / " + kStoredHint,
       "a blank environment leaves the stored one"},
      {std::nullopt, "http://127.0.0.1:9/", "http://127.0.0.1:9", "a good one"},
      {"HTTP://127.0.0.1:9", "https://stored", "http://127.0.0.1:9", "the environment's scheme in any case"},
      {"ftp://127.0.0.1:9", "https://stored", scheme_refusal("ftp://") + " / " + kEnvHint,
       "another scheme in the environment"},
      {std::nullopt, "ftp://127.0.0.1:9", scheme_refusal("ftp://") + " / " + kStoredHint,
       "another scheme stored by hand"},
      {std::nullopt, std::nullopt, "none", "nothing anywhere"},
  };
  for (const auto& c : cases) {
    home_.set("VARDUNE_SERVER", c.env);
    home_.set("VARDUNE_TOKEN", "tok");
    Config config;
    config.server_url = c.stored;
    config.device_token = "tok";
    const auto got = server_to_contact(config);
    const std::string text =
        got.ok() ? got->value_or("none") : got.error().to_string() + " / " + got.error().hint();
    EXPECT_EQ(text, c.expected) << c.why;
    const auto linked = credentials(config);
    if (!got.ok()) {
      ASSERT_FALSE(linked.ok()) << c.why;
      EXPECT_EQ(linked.error().to_string() + " / " + linked.error().hint(), c.expected) << c.why;
      EXPECT_TRUE(server(config).has_value()) << c.why << ": still shown, as what is refused";
    }
  }
}

TEST(NormalizeServerUrlTest, Table) {
  struct Case {
    const char* in;
    const char* out;
    const char* why;
  };
  const Case cases[] = {
      {"  myhost///  ", "https://myhost", "blanks and every trailing slash"},
      {"http://myhost:8080/", "http://myhost:8080", "http kept"},
      {"https://a/b/", "https://a/b", "path kept"},
      {"HTTP://myhost", "http://myhost", "the scheme is read without regard to case"},
      {"HttpS://MyHost/", "https://MyHost", "only the scheme is lower-cased"},
      {"FTP://myhost/", "FTP://myhost", "another scheme is kept as typed, for the check to refuse"},
      {"myhost:8443", "https://myhost:8443", "a host and port"},
      {"my host://x", "https://my host://x", "no scheme name before \"://\""},
      {"", "https://", "empty"},
      {" \t\xE2\x80\x83", "https://", "Unicode white space only"},
      {"///", "https://", "slashes only"},
      {"https://", "https://https:", "the slashes go first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_server_url(c.in), c.out) << c.why;
    // Normalised URLs stay as they are, except the degenerate "https://" of an empty text.
    if (std::string(c.out) != "https://") {
      EXPECT_EQ(normalize_server_url(c.out), c.out) << "idempotent: " << c.why;
    }
  }
}

TEST_F(ConfigStoreTest, ShowWithoutAFile) {
  auto text = show();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "server-url:           (not set)\n"
            "accept-invalid-certs: false\n"
            "device-token:         (not set)\n");
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigStoreTest, SetThenGetAndShow) {
  home_.set("VARDUNE_SERVER", "https://env-is-never-shown");
  struct Step {
    const char* key;
    const char* value;
    const char* printed;
  };
  const Step steps[] = {
      {"server-url", "  myhost///  ", "Set server-url = https://myhost\n"},
      {"device-token", " tok ", "Set device-token = (set)\n"},
      {"accept-invalid-certs", "true", "Set accept-invalid-certs = true\n"},
  };
  for (const auto& s : steps) {
    auto printed = set(s.key, s.value);
    ASSERT_TRUE(printed.ok()) << printed.error().to_string();
    EXPECT_EQ(*printed, s.printed);
  }
  auto stored = load();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->server_url, "https://myhost");
  EXPECT_EQ(stored->device_token, " tok ");
  EXPECT_TRUE(stored->accept_invalid_certs);

  EXPECT_EQ(*get("server-url"), "https://myhost\n");
  EXPECT_EQ(*get("device-token"), "(set)\n");
  EXPECT_EQ(*get("accept-invalid-certs"), "true\n");
  EXPECT_EQ(*show(),
            "server-url:           https://myhost\n"
            "accept-invalid-certs: true\n"
            "device-token:         (set)\n");
}

TEST_F(ConfigStoreTest, GetOfAbsentValuesPrintsEmptyLines) {
  EXPECT_EQ(*get("server-url"), "\n");
  EXPECT_EQ(*get("device-token"), "\n");
  EXPECT_EQ(*get("accept-invalid-certs"), "false\n");
}

TEST_F(ConfigStoreTest, RefusedActionsSaveNothing) {
  ASSERT_TRUE(set("server-url", "https://kept").ok());
  const std::string bytes = read_back();
  struct Case {
    std::string key, value, message;
  };
  const Case cases[] = {
      {"accept-invalid-certs", "TRUE", "Must be 'true' or 'false'"},
      {"accept-invalid-certs", "1", "Must be 'true' or 'false'"},
      {"server_url", "x", "Unknown key: server_url. Valid: server-url, device-token, accept-invalid-certs"},
      {"server-url", "http://relay.example.com-login@127.0.0.1:9", user_name_refusal("127.0.0.1:9")},
      {"server-url", "ftp://relay.example", scheme_refusal("ftp://")},
  };
  for (const auto& c : cases) {
    auto got = set(c.key, c.value);
    ASSERT_FALSE(got.ok()) << c.key;
    EXPECT_EQ(got.error().to_string(), c.message);
    EXPECT_EQ(read_back(), bytes);
  }
  auto unknown = get("token");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "Unknown key: token");
}

// Programs that change the settings at the same moment (two commands, a command and the desktop)
// each keep their change: no writer saves over a change it has not seen. Here each writer sets
// its own key to the round's value, all of them released at once.
TEST_F(ConfigStoreTest, WritersAtTheSameMomentKeepEveryChange) {
  constexpr int kRounds = 60;
  const struct Writer {
    const char* key;
    std::function<std::string(int)> value;
    std::function<bool(const Config&, int)> kept;
  } writers[] = {
      {"server-url", [](int r) { return "https://s" + std::to_string(r); },
       [](const Config& c, int r) { return c.server_url == "https://s" + std::to_string(r); }},
      {"device-token", [](int r) { return "t" + std::to_string(r); },
       [](const Config& c, int r) { return c.device_token == "t" + std::to_string(r); }},
      {"accept-invalid-certs", [](int r) { return std::string(r % 2 ? "true" : "false"); },
       [](const Config& c, int r) { return c.accept_invalid_certs == (r % 2 == 1); }},
  };
  testing::Barrier go(std::size(writers) + 1);
  testing::Barrier done(std::size(writers) + 1);
  std::atomic<int> failed{0};
  std::atomic<bool> stuck{false};
  std::vector<std::thread> threads;
  for (const Writer& w : writers) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds && !stuck; ++r) {
        if (!go.arrive_and_wait()) break;
        if (!set(w.key, w.value(r)).ok()) ++failed;
        if (!done.arrive_and_wait()) break;
      }
    });
  }
  std::vector<std::string> lost;
  for (int r = 0; r < kRounds; ++r) {
    if (!go.arrive_and_wait() || !done.arrive_and_wait()) {
      stuck = true;
      ADD_FAILURE() << "round " << r << ": a writer never came back (a settings write waits without bound?)";
      break;
    }
    auto now = load();
    if (!now.ok()) {
      ADD_FAILURE() << "round " << r << ": " << now.error().to_string();
      continue;
    }
    for (const Writer& w : writers) {
      if (!w.kept(*now, r)) lost.push_back("round " + std::to_string(r) + ": " + w.key);
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(lost.empty()) << lost.size() << " changes lost, the first: " << lost.front();
}

TEST_F(ConfigStoreTest, ActionsReportABrokenFileFirst) {
  write_file("{\"accept_invalid_certs\": 1}");
  for (auto result : {get("nonsense"), set("nonsense", "x"), show()}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Failed to parse config");
  }
}

}  // namespace
}  // namespace vardune::config
