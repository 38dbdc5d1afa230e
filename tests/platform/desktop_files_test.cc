/*
 * Checks how the program's own path is turned into command words for a systemd user service, a
 * link-handler desktop entry and an autostart entry. systemd_executable quotes a path for
 * ExecStart= or refuses it, and service_unit builds a unit only when that word exists.
 * desktop_exec_quoted applies the desktop-entry quoting and then the value escaping.
 * plain_exec_path decides whether a path can stand unquoted for every opener. handler_path uses
 * that answer to choose between the program and the launcher in the data folder, and
 * url_handler_entry writes the chosen word into the Exec line. The last test pins the full text of
 * each generated file.
 */
#include "platform/desktop_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vardune::platform {
namespace {

// One row of the desktop-entry table: the raw path, the exact Exec word expected after both
// escaping layers, and the reason streamed when the row fails.
struct QuoteCase {
  const char* word;
  const char* quoted;
  const char* reason;
};

// Paths are written as the executable word of ExecStart=, where systemd expands specifiers but
// no variables, and refuses quotes, backslashes and control characters outright.
TEST(DesktopFilesTest, TheServiceRunsTheProgramFromItsOwnPath) {
  // An empty word means systemd cannot represent the path, so neither a word nor a unit may be
  // produced.
  struct Case {
    const char* exe;
    std::optional<std::string> word;
    const char* reason;
  };
  // Unlike the desktop entry, the systemd word is quoted even for a plain path. Only % is
  // rewritten: "/home/100%/vardune" becomes "\"/home/100%%/vardune\"".
  const Case cases[] = {
      {"/opt/vardune/vardune", R"("/opt/vardune/vardune")", "always quoted, harmless without need"},
      {"/home/a b/vardune", R"("/home/a b/vardune")", "a blank stays inside one word"},
      {"/home/100%/vardune", R"("/home/100%%/vardune")", "% would start a specifier"},
      {"/home/cost$HOME/vardune", R"("/home/cost$HOME/vardune")", "$ is not expanded in the executable: $$ would stay"},
      {"/home/grüße/vardune", R"("/home/grüße/vardune")", "UTF-8 as it is"},
      {"/home/bad\xff/vardune", R"("/home/bad\xff/vardune")", "a byte that is not UTF-8 would void the line"},
      {"/home/it's/vardune", std::nullopt, "a single quote is refused by systemd"},
      {R"(/home/say"hi/vardune)", std::nullopt, "so is a double quote"},
      {R"(/home/back\slash/v)", std::nullopt, "and a backslash"},
      {"/home/tab\there/v", std::nullopt, "and a control character"},
      {"/home/del\x7f/v", std::nullopt, "DEL is one too"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemd_executable(c.exe), c.word) << c.reason;
    // Ties the unit to the word, so a refused path yields no service file at all rather than one
    // with a broken ExecStart=.
    EXPECT_EQ(service_unit(c.exe).has_value(), c.word.has_value()) << c.reason;
  }
}

TEST(DesktopFilesTest, ExecWordsSurviveBothLayersOfDesktopEntryEscaping) {
  const QuoteCase cases[] = {
      {"/usr/bin/vardune", "/usr/bin/vardune", "quoted only when needed: openers that ignore quotes run it"},
      {"/home/100%/vardune", "/home/100%%/vardune", "% would start a field code, quoted or not"},
      {"/home/grüße/vardune", "/home/grüße/vardune", "UTF-8 needs no quotes"},
      {"/home/a b/vardune", R"("/home/a b/vardune")", "a blank stays inside one word"},
      {"/home/a b/100%", R"("/home/a b/100%%")", "% inside quotes"},
      {"/home/$x/vardune", R"("/home/\\$x/vardune")", "$ is reserved inside quotes; its backslash is escaped again"},
      {"/home/`x`/v", R"("/home/\\`x\\`/v")", "so is the backtick"},
      {R"(/home/say"hi/v)", R"("/home/say\\"hi/v")", "and the double quote"},
      {R"(/home/back\slash/v)", R"("/home/back\\\\slash/v")", "a literal backslash ends up as four"},
      {"/home/it's/vardune", R"("/home/it's/vardune")", "a single quote needs quotes, nothing more"},
      {"/home/tab\there/v", R"("/home/tab\there/v")", "a tab becomes the value escape \\t"},
      {"/home/a;b/v", R"("/home/a;b/v")", "every reserved character asks for quotes"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quoted(c.word), c.quoted) << c.reason;
}

// What the openers of links start as it stands: the generic xdg-open splits the Exec line at
// blanks, keeps quotes and "%%" and lets `which` expand patterns; GLib looks for "%%" as it is.
TEST(DesktopFilesTest, OnlyPlainPathsReachEveryOpener) {
  // plain is true only when the path can be written bare and still be started unchanged by
  // xdg-open and by GLib.
  struct Case {
    const char* path;
    bool plain;
    const char* reason;
  };
  // The empty path is not plain, so it can never be chosen as a bare Exec word.
  const Case cases[] = {
      {"/usr/bin/vardune", true, "letters and slashes"},
      {"/home/ana/.local/bin/vardune-0.3.5_x86+64,v:1@h=2", true, "the punctuation that no layer reads"},
      {"/home/grüße/vardune", true, "UTF-8"},
      {"/home/a b/vardune", false, "a blank ends the word for xdg-open"},
      {"/home/cost$HOME/vardune", false, "$ must be quoted by the rules, which xdg-open does not read"},
      {"/home/100%/vardune", false, "% must be doubled, which neither opener undoes before looking"},
      {"/home/a*/vardune", false, "a pattern for which"},
      {"/home/[a]/vardune", false, "so is a bracket"},
      {"/home/it's/vardune", false, "a quote"},
      {"", false, "no path at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_exec_path(c.path), c.plain) << c.reason << ": " << c.path;
}

// The Exec line of the link handler by where the program and the data folder (the launcher's)
// lie: the program where its path is plain, else the path that more openers start.
TEST(DesktopFilesTest, ExecLinesOfTheLinkHandler) {
  // A launcher path with only plain characters, shared by the first four rows.
  const std::string plain_data = "/home/ana/.local/share/vardune/vardune";
  struct Case {
    std::string program;
    std::string launcher;
    std::string exec;
    const char* reason;
  };
  // In the fifth row, the program holds % and the launcher holds a blank, so neither is plain. The
  // quoted launcher still reaches GLib, while the program reaches no opener, so the launcher wins.
  // In the last row, the launcher's % would reach fewer openers than the program's $, so the
  // program is kept, quoted, with $ written as \\$.
  const Case cases[] = {
      {"/opt/vardune/vardune", plain_data, "/opt/vardune/vardune", "a plain program needs no launcher"},
      {"/home/ana/My Apps/vardune", plain_data, plain_data, "a blank: the launcher"},
      {"/home/ana/cost$HOME/vardune", plain_data, plain_data, "a dollar sign: the launcher"},
      {"/home/ana/100%/vardune", plain_data, plain_data, "a percent sign: the launcher"},
      {"/home/ana/100%/vardune", "/home/Ana Lee/.local/share/vardune/vardune",
       R"("/home/Ana Lee/.local/share/vardune/vardune")",
       "GLib starts the quoted launcher, no opener a program behind a percent sign"},
      {"/home/ana/a b/vardune", "/home/Ana Lee/.local/share/vardune/vardune", R"("/home/ana/a b/vardune")",
       "neither is plain and both reach GLib: no launcher for nothing"},
      {"/home/ana/cost$HOME/vardune", "/home/100%/.local/share/vardune/vardune", R"("/home/ana/cost\\$HOME/vardune")",
       "the launcher's percent sign would reach fewer; quoted by the rules, $ escaped twice"},
  };
  for (const auto& c : cases) {
    // handler_path picks the path and url_handler_entry quotes it. Matching the surrounding line
    // feeds checks that the Exec line matches whole, not as part of another line.
    const std::string entry = url_handler_entry(handler_path(c.program, c.launcher));
    EXPECT_NE(entry.find("\nExec=" + c.exec + " gui %u\n"), std::string::npos) << c.reason << "\n" << entry;
  }
}

TEST(DesktopFilesTest, FilesCarryTheirCommandsAndRegistrations) {
  // ExecStart= uses the always-quoted systemd word followed by the start argument.
  EXPECT_EQ(service_unit("/home/a b/vardune"),
            "[Unit]\nDescription=vardune tunnels of tunnels.yml\n\n[Service]\nType=simple\n"
            "ExecStart=\"/home/a b/vardune\" start\n\n[Install]\nWantedBy=default.target\n");
  EXPECT_EQ(url_handler_entry("/home/a b/vardune"),
            "[Desktop Entry]\nType=Application\nName=vardune\nComment=Opens vardune:// links\n"
            "Exec=\"/home/a b/vardune\" gui %u\nTerminal=false\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/vardune;\n");
  // Here the plain path stays bare, in contrast to the systemd unit, which quotes even a plain
  // path.
  EXPECT_EQ(url_handler_entry("/opt/vardune/vardune"),
            "[Desktop Entry]\nType=Application\nName=vardune\nComment=Opens vardune:// links\n"
            "Exec=/opt/vardune/vardune gui %u\nTerminal=false\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/vardune;\n");
  // The autostart entry passes --hidden and carries neither NoDisplay nor a MimeType registration.
  EXPECT_EQ(autostart_entry("/home/a b/vardune"),
            "[Desktop Entry]\nType=Application\nName=vardune\nComment=Starts vardune hidden in the tray\n"
            "Exec=\"/home/a b/vardune\" gui --hidden\nTerminal=false\n");
}

}  // namespace
}  // namespace vardune::platform
