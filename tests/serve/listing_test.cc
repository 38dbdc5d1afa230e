/*
 * Checks the helpers that build a folder's listing page: the text for a byte size, the order of
 * entries, HTML and link escaping, and the exact markup of a page built from a path and its
 * entries.
 */
#include "serve/listing.h"

#include <gtest/gtest.h>

namespace vardune::serve {
namespace {

// Units step by 1024 and anything above bytes gets one decimal; 1048575 is 1023.999 KB, which
// rounds to 1024.0 KB without moving on to MB, and 2^50 stays in TB as 1024.0.
TEST(ServeListingTest, SizeTexts) {
  struct Case {
    std::uint64_t size;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: the tie goes to the even digit
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {std::uint64_t{1} << 40, "1.0 TB"},
      {std::uint64_t{1} << 50, "1024.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_text(c.size), c.text) << c.size;
}

// Directories come before files, and names are compared lower-cased, byte by byte; ab and AB share
// a key, so their input order must hold.
TEST(ServeListingTest, SortPutsDirectoriesFirstThenLowerCasedBytes) {
  std::vector<ListingEntry> entries = {
      {"apple", false, 1}, {"Docs", true, 0},   {"banana", false, 2}, {"ab", false, 3},
      {"AB", false, 4},    {"\xC3\x89t\xC3\xA9", false, 5}, {"zeta", true, 0}, {"a", false, 6},
  };
  sort_listing(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  const std::vector<std::string> want = {
      "Docs", "zeta",                     // directories first
      "a",    "ab",   "AB",               // a prefix first; equal keys keep reading order
      "apple", "banana", "\xC3\x89t\xC3\xA9",  // "été" sorts after ASCII as bytes
  };
  EXPECT_EQ(names, want);
}

TEST(ServeListingTest, EscapesAndPage) {
  EXPECT_EQ(html_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c'");
  EXPECT_EQ(href_escape("a b&c"), "a%20b%26c");
  EXPECT_EQ(href_escape("~x-y_z.1\xC3\xA9"), "~x-y_z.1%C3%A9");

  const std::vector<ListingEntry> entries = {{"Docs", true, 0}, {"a b&c", false, 1536}};
  const std::string root = listing_page("", entries);
  EXPECT_NE(root.find("<title>Index of /</title>"), std::string::npos);
  EXPECT_NE(root.find("<h1>Index of /</h1>"), std::string::npos);
  EXPECT_EQ(root.find("../"), std::string::npos) << "no parent row at the root";
  // A folder gets a trailing slash in both link and text and an empty size cell; a file name is
  // percent-escaped in the href but HTML-escaped in the text.
  EXPECT_NE(root.find("<tr><td><a href=\"Docs/\">Docs/</a></td><td class=\"s\"></td></tr>"
                      "<tr><td><a href=\"a%20b%26c\">a b&amp;c</a></td><td class=\"s\">1.5 KB</td></tr>"
                      "</table></body></html>"),
            std::string::npos);
  // An empty path and / give the same page, and no entries leave just the header and the closing
  // tags.
  EXPECT_EQ(listing_page("/", {}), root.substr(0, root.find("<tr>")) + "</table></body></html>");

  const std::string sub = listing_page("/d<x>/", {});
  EXPECT_NE(sub.find("<h1>Index of /d&lt;x&gt;/</h1><table><tr><td><a href=\"../\">../</a></td><td class=\"s\"></td></tr>"
                     "</table>"),
            std::string::npos);
  EXPECT_TRUE(sub.starts_with("<!doctype html><html><head><meta charset=\"utf-8\">"));
  EXPECT_EQ(sub.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace vardune::serve
