/*
 * Table test for normalize_prefix. Surrounding blanks, Unicode ones included, and every trailing
 * slash are removed, empty or slash-only text becomes "/", and inner blanks stay. Text that does
 * not start with / after trimming is refused, and the error quotes the untrimmed input.
 */
#include "spec/prefix.h"

#include <gtest/gtest.h>

namespace vardune::spec {
namespace {

TEST(NormalizePrefixTest, Table) {
  struct Case {
    const char* in;
    const char* out;  // the prefix, or the error
    const char* why;
  };
  const Case cases[] = {
      {"/api", "/api", "already normal"},
      {"/api/", "/api", "trailing slash"},
      {" /api// ", "/api", "blanks, then every trailing slash"},
      {"/", "/", "root"},
      {"///", "/", "slashes only"},
      {"", "/", "empty is the root"},
      {" \xE2\x80\x83", "/", "Unicode blanks only"},
      {"/a b/", "/a b", "inner blank kept"},
      {"api", "Route prefix \"api\" must start with /", "no leading slash"},
      {" api/ ", "Route prefix \" api/ \" must start with /", "quoted untrimmed"},
  };
  for (const auto& c : cases) {
    auto got = normalize_prefix(c.in);
    EXPECT_EQ(got.ok() ? *got : got.error().to_string(), c.out) << c.why;
  }
}

}  // namespace
}  // namespace vardune::spec
