/*
 * Tests how the new-tunnel page turns its form into a tunnel spec. build_new_tunnel takes a
 * NewTunnelForm and a predicate that says which paths are directories; it returns either the spec
 * or the text of the first check that fails. The checks run in order: the password (HTTP with
 * kPassword only), then the allowed list, then the target or the folder. add_allowed_address edits
 * the allowed list in place. submit_new_tunnel reads the AppState's nt_ fields, sets nt_error on
 * failure, and on success adds the tunnel and opens its Detail page.
 */
#include "gui/pages/new_tunnel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "state_fixture.h"
#include "support/temp_dir.h"

namespace vardune::gui::testing {
namespace {

namespace fs = std::filesystem;
using spec::Folder;
using spec::TargetAddr;

// Only "3000" and "site" exist as folders, wherever the test runs.
bool fake_directories(std::string_view path) { return path == "3000" || path == "site"; }

// Every form here fails. The case order follows the check order, so a form with two faults shows
// which one speaks first.
TEST(NewTunnelChecks, TheFirstFailingCheckSpeaksInFormOrder) {
  struct Case {
    TunnelKind kind;
    AccessMode access;
    const char* target;
    const char* folder;
    const char* password;
    const char* error;
    const char* why;
  } cases[] = {
      {TunnelKind::kHttp, AccessMode::kPassword, "", "", "", "Enter a password, or pick another sign-in option",
       "the password is checked before the target"},
      {TunnelKind::kHttp, AccessMode::kOpen, "  \t", "", "", "Enter a port or host:port to share", "blank target"},
      {TunnelKind::kTcp, AccessMode::kOpen, "", "", "", "Enter a port or host:port to share", "TCP needs one too"},
      {TunnelKind::kTcp, AccessMode::kPassword, "", "", "", "Enter a port or host:port to share",
       "TCP ignores a sign-in choice left from HTTP"},
      {TunnelKind::kHttp, AccessMode::kOpen, "localhost:70000", "", "",
       "Invalid port in \"localhost:70000\": number too large to fit in target type", "the parser's message with its cause"},
      {TunnelKind::kTcp, AccessMode::kOpen, "ftp://box", "", "",
       "Invalid target \"ftp://box\": ftp:// is not supported, use http:// or https://", "TCP goes through the parser"},
      {TunnelKind::kFolder, AccessMode::kOpen, "", "  ", "", "Pick the folder to share", "no folder"},
  };
  // An empty allowed list passes its check, so only the other fields can fail.
  for (const auto& c : cases) {
    const std::vector<std::string> allow;
    // allow is held as a pointer to the vector declared above, so that vector must outlive the
    // call below.
    const NewTunnelForm form{.kind = c.kind,
                             .access = c.access,
                             .target = c.target,
                             .folder = c.folder,
                             .password = c.password,
                             .allow = &allow};
    // With fake_directories, only "3000" and "site" count as folders; none of these targets does.
    const auto spec = build_new_tunnel(form, fake_directories);
    ASSERT_FALSE(spec) << c.why;
    EXPECT_EQ(spec.error().to_string(), c.error) << c.why;
  }
}

// An allowed entry that is no network reached the server, which refused the tunnel only after it
// had connected; the form says so before anything starts.
TEST(NewTunnelChecks, AnAllowedEntryThatIsNoNetworkStopsTheForm) {
  // cases is const, so each form is copied below before its allow pointer is set.
  const struct {
    std::vector<std::string> allow;
    NewTunnelForm form;
    const char* error;
    const char* why;
  } cases[] = {
      {{"10.0.0.0/8", "office"}, {.kind = TunnelKind::kHttp, .target = "3000"},
       "\"office\" is not an IP address or range (such as 203.0.113.5 or 10.0.0.0/8)", "a name"},
      {{"1.2.3.4,5.6.7.999"}, {.kind = TunnelKind::kTcp, .target = "5432"},
       "\"5.6.7.999\" is not an IP address or range (such as 203.0.113.5 or 10.0.0.0/8)",
       "each network of an entry with a comma"},
      {{"x"}, {.kind = TunnelKind::kHttp, .access = AccessMode::kPassword, .target = "3000"},
       "Enter a password, or pick another sign-in option", "the password is checked first"},
      {{"x"}, {.kind = TunnelKind::kHttp, .target = "0"},
       "\"x\" is not an IP address or range (such as 203.0.113.5 or 10.0.0.0/8)", "then the list, then the target"},
      {{}, {.kind = TunnelKind::kHttp, .target = "0"}, "Invalid port in \"0\": use a port from 1 to 65535",
       "port 0 reaches no service"},
  };
  for (const auto& c : cases) {
    NewTunnelForm form = c.form;
    form.allow = &c.allow;
    const auto spec = build_new_tunnel(form, fake_directories);
    ASSERT_FALSE(spec) << c.why;
    EXPECT_EQ(spec.error().to_string(), c.error) << c.why;
  }
}

TEST(NewTunnelChecks, TheFormBecomesOneSpec) {
  // The entries are checked before they are stored, but they reach the spec exactly as given, the
  // comma entry as one string.
  const std::vector<std::string> allow = {"10.0.0.0/8", "1.2.3.4,5.6.7.8"};
  // keep_host, password and require_login are the values the spec should hold after the kind and
  // access mode have dropped or kept them.
  struct Case {
    NewTunnelForm form;
    spec::Target target;
    const char* kind_text;
    bool keep_host;
    std::optional<std::string> password;
    bool require_login;
    const char* why;
  } cases[] = {
      {{.kind = TunnelKind::kHttp, .target = " 3001 ", .keep_host = true},
       TargetAddr{"127.0.0.1", 3001, false}, "http", true, {}, false, "a bare port"},
      {{.kind = TunnelKind::kHttp, .target = "3000"}, Folder{"3000"}, "http", false, {}, false,
       "a folder named like the port wins"},
      {{.kind = TunnelKind::kHttp, .target = "site", .keep_host = true}, Folder{"site"}, "http", true, {}, false,
       "an HTTP folder keeps the keep-host switch"},
      {{.kind = TunnelKind::kTcp, .access = AccessMode::kPassword, .target = "5432", .keep_host = true},
       TargetAddr{"127.0.0.1", 5432, false}, "tcp", false, {}, false, "TCP drops the sign-in and keep-host"},
      {{.kind = TunnelKind::kHttp, .access = AccessMode::kPassword, .target = "https://localhost:8443",
        .password = "  s p  "},
       TargetAddr{"localhost", 8443, true}, "http", false, "  s p  ", false, "the password is kept as typed"},
      {{.kind = TunnelKind::kHttp, .access = AccessMode::kPassword, .target = "80", .password = "   "},
       TargetAddr{"127.0.0.1", 80, false}, "http", false, "   ", false, "blanks pass the empty check"},
      {{.kind = TunnelKind::kHttp, .access = AccessMode::kRequireLogin, .target = "80", .password = "x"},
       TargetAddr{"127.0.0.1", 80, false}, "http", false, {}, true, "login wanted, password ignored"},
  };
  // cases is not const here, so each form's allow pointer can be set in place.
  for (auto& c : cases) {
    c.form.allow = &allow;
    // "3000" and "site" are directories under fake_directories, so for these targets a folder is
    // chosen before any port reading; " 3001 " is trimmed and parsed as a local port.
    const auto spec = build_new_tunnel(c.form, fake_directories);
    ASSERT_TRUE(spec) << c.why << ": " << spec.error().to_string();
    EXPECT_EQ(spec->target, c.target) << c.why;
    EXPECT_EQ(spec->kind, c.kind_text) << c.why;
    EXPECT_EQ(spec->keep_host, c.keep_host) << c.why;
    EXPECT_EQ(spec->access.password, c.password) << c.why;
    EXPECT_EQ(spec->access.require_login, c.require_login) << c.why;
    EXPECT_EQ(spec->access.rules.allow, allow) << c.why << ": entries pass unchecked, a comma included";
    // The form sets no shape and no http_mode, so the spec leaves both empty.
    EXPECT_TRUE(spec->shape.is_none() && !spec->http_mode) << c.why;
  }
}

TEST(NewTunnelChecks, AFolderTunnelNeedsARealDirectoryAndIgnoresTheTarget) {
  // The predicate answers false for these real paths, yet the folder is accepted and the file and
  // the missing path are refused with their own texts, so the folder kind reads the real file
  // system.
  const vardune::testing::TempDir tmp("nt");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "dist");
  tmp.write("file.txt", "x");
  const std::string folder = (dir / "dist").string();
  const std::string file = (dir / "file.txt").string();
  const std::string missing = (dir / "gone").string();
  // No target is given, and the name "  docs " comes out trimmed as "docs".
  const NewTunnelForm ok{.kind = TunnelKind::kFolder, .folder = folder, .name = "  docs "};
  const auto spec = build_new_tunnel(ok, fake_directories);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->target, spec::Target(Folder{folder}));
  EXPECT_EQ(spec->name, "docs");
  EXPECT_EQ(spec->kind, "http");

  // A regular file is refused, and the message points to the http command for a port or host:port.
  const NewTunnelForm not_dir{.kind = TunnelKind::kFolder, .folder = file};
  EXPECT_EQ(build_new_tunnel(not_dir, fake_directories).error().to_string(),
            "\"" + file + "\" is not a directory - use `vardune http " + file + "` for a port or host:port");
  const NewTunnelForm gone{.kind = TunnelKind::kFolder, .folder = missing};
  EXPECT_EQ(build_new_tunnel(gone, fake_directories).error().to_string(), "\"" + missing + "\" does not exist");
  fs::remove_all(dir);
}

// The list grows only for a new non-blank entry, and the input box is emptied either way.
TEST(NewTunnelAllowed, AddTrimsAndRefusesBlanksAndDuplicatesButAlwaysEmptiesTheInput) {
  std::vector<std::string> allow;
  struct Step {
    const char* input;
    bool added;
    const char* why;
  } steps[] = {
      {" 10.0.0.0/8 ", true, "trimmed"},
      {"10.0.0.0/8", false, "a duplicate"},
      {"   ", false, "blank"},
      {"203.0.113.5", true, "a second entry"},
  };
  // input is copied fresh for each step, so an empty result shows that add_allowed_address cleared
  // it.
  for (const auto& s : steps) {
    std::string input = s.input;
    EXPECT_EQ(add_allowed_address(allow, input), s.added) << s.why;
    EXPECT_EQ(input, "") << s.why;
  }
  // The duplicate is detected after trimming, and insertion order is kept.
  EXPECT_EQ(allow, (std::vector<std::string>{"10.0.0.0/8", "203.0.113.5"}));
}

class NewTunnelSubmit : public StateTest {};

TEST_F(NewTunnelSubmit, AFailureKeepsTheFormAndTheNextSuccessClearsTheBoxAndShowsTheTunnel) {
  auto& s = state();
  s.page = Page::NewTunnel{};
  // "nope:x" has a port part that is not digits, so the target check fails with the parser's
  // message.
  s.nt_target = "nope:x";
  s.nt_name = "api";
  // A failure sets nt_error and leaves the page, the tunnel list and the typed texts as they were.
  submit_new_tunnel(s, fake_directories);
  EXPECT_EQ(s.nt_error, "Invalid port in \"nope:x\": invalid digit found in string");
  EXPECT_TRUE(s.page.is<Page::NewTunnel>());
  EXPECT_TRUE(s.tunnels.empty());
  EXPECT_EQ(s.nt_target, "nope:x");

  s.nt_target = "8080";
  // The next success clears nt_error, adds one tunnel and opens the Detail page for that tunnel's
  // id.
  submit_new_tunnel(s, fake_directories);
  EXPECT_FALSE(s.nt_error);
  ASSERT_EQ(s.tunnels.size(), 1u);
  EXPECT_EQ(s.page, Page(Page::Detail{s.tunnels[0].id}));
  EXPECT_EQ(s.tunnels[0].spec.name, "api");
  // The form's texts are not reset after a start, so the same values stay ready for another
  // submit.
  EXPECT_EQ(s.nt_target, "8080") << "a started tunnel leaves the form filled";
  EXPECT_EQ(s.nt_name, "api");
}

}  // namespace
}  // namespace vardune::gui::testing
