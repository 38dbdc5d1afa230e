// Opening a path below a folder: links that stay inside are followed the way the canonical path
// is made, links that lead out find nothing, and a name swapped for a link out while lookups run
// never lets a file outside through. Each case runs with every way the build looks paths up.
#include "platform/confined.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/name_swapper.h"
#include "support/symlink.h"
#include "support/temp_dir.h"
#include "support/wine.h"

#ifdef __linux__
#include <sys/stat.h>
#endif

namespace vardune::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

#ifdef _WIN32
constexpr Lookup kLookups[] = {Lookup::kBest};  // Windows has one way
#else
constexpr Lookup kLookups[] = {Lookup::kBest, Lookup::kWalkOnly};
#endif

const char* shown(Lookup lookup) { return lookup == Lookup::kBest ? "best lookup" : "walk only"; }

/// A file's whole content, read through the entry.
std::string content(ConfinedEntry& file) {
  std::string out;
  char buf[4];  // small, so that reading takes several calls
  for (;;) {
    auto n = file.read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < path.size()) {
    const auto slash = path.find('/', from);
    out.push_back(path.substr(from, slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return out;
}

class ConfinedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outside_ = fs::canonical(tmp_.path());
    root_ = outside_ / "site";
    write_file(root_ / "hello.txt", "hello");
    write_file(root_ / "f.txt", "top");
    write_file(root_ / "deep" / "f.txt", "deep");
    write_file(root_ / "deep" / "inner" / "g.txt", "inner");
    write_file(outside_ / "secret.txt", "secret");
    write_file(outside_ / "etc" / "passwd", "outside");
  }

  // False, with a note, where links cannot be made (a Windows user without the right).
  bool link(const fs::path& target, const std::string& name, bool folder = false) {
    return testing::make_symlink(target, root_ / name, folder);
  }

  TempDir tmp_;
  fs::path outside_;
  fs::path root_;
};

TEST_F(ConfinedTest, LinksAreFollowedOnlyWhereTheyStayInside) {
  const bool links = link("hello.txt", "in-rel.txt") && link(root_ / "hello.txt", "in-abs.txt") &&
                     link("deep", "in-dir", true) && link(outside_ / "etc", "out-dir", true) &&
                     link("../etc", "out-rel", true) && link(outside_ / "secret.txt", "out-file.txt") &&
                     link("deep/inner", "ln", true) && link("ln/../f.txt", "up.txt") &&
                     link("ln/../../../secret.txt", "up-out.txt") && link("out-dir/../site/hello.txt", "back.txt") &&
                     link("loop", "loop") && link("hello.txt/..", "after-file") && link("out-dir", "out-chain", true);
  if (!links) return;
  struct Case {
    std::string path;
    std::string content;  // empty: nothing found
    std::string name;     // the name the file lies under
    const char* why;
  };
  const Case cases[] = {
      {"hello.txt", "hello", "hello.txt", "a plain file"},
      {"deep/inner/g.txt", "inner", "g.txt", "a file two folders down"},
      {"in-rel.txt", "hello", "hello.txt", "relative link inside: the file's own name"},
      {"in-abs.txt", "hello", "hello.txt", "absolute link that stays inside"},
      {"in-dir/f.txt", "deep", "f.txt", "link to a folder inside"},
      {"up.txt", "deep", "f.txt", "`..` after a link: the parent of where the link led, not of the link"},
      {"back.txt", "hello", "hello.txt", "a link through a folder outside that ends inside"},
      {"out-dir/passwd", "", "", "link to a folder outside"},
      {"out-rel/passwd", "", "", "relative link to a folder outside"},
      {"out-chain/passwd", "", "", "link to a link that leads out"},
      {"out-file.txt", "", "", "link to a file outside"},
      {"up-out.txt", "", "", "`..` after a link, climbing out"},
      {"loop", "", "", "a link to itself"},
      {"after-file", "", "", "`..` after a file"},
      {"hello.txt/x", "", "", "a name below a file"},
      {"missing.txt", "", "", "nothing there"},
  };
  for (const Lookup lookup : kLookups) {
    for (const auto& c : cases) {
      auto opened = open_confined(root_, split(c.path), lookup);
      ASSERT_TRUE(opened.ok()) << c.why << ", " << shown(lookup) << ": " << opened.error().to_string();
      if (c.content.empty()) {
        EXPECT_FALSE(opened->has_value()) << c.path << ": " << c.why << ", " << shown(lookup);
        continue;
      }
      ASSERT_TRUE(opened->has_value()) << c.path << ": " << c.why << ", " << shown(lookup);
      ConfinedEntry& file = **opened;
      EXPECT_EQ(file.kind(), ConfinedEntry::Kind::kFile) << c.why;
      EXPECT_EQ(file.size(), c.content.size()) << c.why;
      EXPECT_EQ(file.name(), fs::path(c.name)) << c.why << ", " << shown(lookup);
      EXPECT_EQ(content(file), c.content) << c.why << ", " << shown(lookup);
    }
  }
}

TEST_F(ConfinedTest, FoldersListTheirEntriesAndOtherKindsAreNotOpened) {
#ifdef __linux__
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
#endif
  for (const Lookup lookup : kLookups) {
    for (const std::string path : {"", "deep", "deep/inner"}) {
      auto opened = open_confined(root_, path.empty() ? std::vector<std::string>{} : split(path), lookup);
      ASSERT_TRUE(opened.ok() && opened->has_value()) << "/" << path << ", " << shown(lookup);
      EXPECT_EQ((*opened)->kind(), ConfinedEntry::Kind::kFolder) << path;
    }
    auto deep = open_confined(root_, {"deep"}, lookup);
    ASSERT_TRUE(deep.ok() && deep->has_value());
    auto entries = (*deep)->list();
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 2u) << shown(lookup);
    EXPECT_EQ(entries[0].name, fs::path("f.txt"));
    EXPECT_FALSE(entries[0].is_dir);
    EXPECT_EQ(entries[0].size, 4u);
    EXPECT_EQ(entries[1].name, fs::path("inner"));
    EXPECT_TRUE(entries[1].is_dir);
    EXPECT_EQ(entries[1].size, 0u);
#ifdef __linux__
    // Opening a FIFO for reading would wait for a writer; it is neither file nor folder.
    auto pipe = open_confined(root_, {"pipe"}, lookup);
    ASSERT_TRUE(pipe.ok()) << pipe.error().to_string();
    EXPECT_FALSE(pipe->has_value()) << shown(lookup);
#endif
  }
  // A folder whose own path has changed since it was chosen holds nothing any more.
  fs::rename(root_, outside_ / "moved");
  auto gone = open_confined(root_, {"hello.txt"});
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

// Another program changes a name on the way to a file, again and again, as fast as a loop of
// renames goes, while lookups of the file run: what is opened is always the file inside, or
// nothing.
TEST_F(ConfinedTest, NamesSwappedForLinksOutNeverOpenTheFileOutside) {
  write_file(root_ / "in" / "passwd", "inside");
  write_file(root_ / "d" / "passwd", "inside");
  write_file(root_ / "f", "inside");
  if (!link(root_ / "in", "to", true) || !link(outside_ / "etc", "link", true) ||
      !link(outside_ / "etc" / "passwd", "flink")) {
    return;
  }
  using Swapper = testing::NameSwapper;
  struct Race {
    std::variant<Swapper::Retarget, Swapper::Trade> way;
    std::vector<std::string> path;
    const char* why;
  };
  const Race races[] = {
      {Swapper::Retarget{root_ / "to", root_ / "in", outside_ / "etc"}, {"to", "passwd"},
       "a link on the way whose target turns from a folder inside to one outside"},
      {Swapper::Trade{root_ / "d", root_ / "link"}, {"d", "passwd"},
       "a folder on the way traded for a link to a folder outside"},
      {Swapper::Trade{root_ / "f", root_ / "flink"}, {"f"}, "a file traded for a link to a file outside"},
  };
  // A lookup under wine is a dozen calls to wine's server, milliseconds on a busy machine; the
  // unchecked lookup let the file outside through a few times in every hundred of these races.
  const int minimum = testing::under_wine() ? 2000 : 5000;
  for (const auto& race : races) {
    for (const Lookup lookup : kLookups) {
      std::optional<Swapper> swapper;
      std::visit([&](const auto& way) { swapper.emplace(way); }, race.way);
      int inside = 0, outside = 0, nothing = 0;
      // At least `minimum` lookups, and on until both states were met: on a busy machine the
      // swapper can be held up in one of them for longer than the minimum takes.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      int lookups = 0;
      for (; lookups < minimum || ((inside == 0 || nothing == 0) && std::chrono::steady_clock::now() < limit);
           ++lookups) {
        auto opened = open_confined(root_, race.path, lookup);
        if (!opened.ok() || !opened->has_value()) {
          ++nothing;
          continue;
        }
        const std::string got = content(**opened);
        if (got == "inside") ++inside;
        if (got == "outside") ++outside;
      }
      const long changes = swapper->stop();
      std::cout << "[   race   ] " << race.why << ", " << shown(lookup) << ": " << lookups << " lookups, " << changes
                << " changes of the name: " << inside << " inside, " << outside << " outside, " << nothing
                << " nothing" << std::endl;
      EXPECT_EQ(outside, 0) << race.why << ", " << shown(lookup);
      // Both states were met, or the race showed nothing.
      EXPECT_GT(inside, 0) << race.why << ", " << shown(lookup);
      EXPECT_GT(nothing, 0) << race.why << ", " << shown(lookup);
    }
  }
}

}  // namespace
}  // namespace vardune::platform
