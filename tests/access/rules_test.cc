/*
 * Checks how command-line access options become rules. split_list flattens repeated,
 * comma-separated values. countries upper-cases codes and checks them. network accepts one IPv4 or
 * IPv6 address or range. rules builds all five lists and reports only the first error, in a fixed
 * check order. policy joins the lists with a password or a login requirement. Each table row
 * carries a reason that is streamed into its failure message, so a broken row names itself.
 */
#include "access/rules.h"

#include <gtest/gtest.h>

namespace vardune::access {
namespace {

using List = std::vector<std::string>;

// The rows show that split_list only splits on commas and trims each piece, and the trim covers
// multi-byte Unicode blanks too. Pieces that end up empty vanish, repeats keep their place, and
// text that is no address passes through unchecked, so its checks belong to network and rules.
TEST(SplitListTest, RepeatedAndCommaSeparatedItemsFlatten) {
  struct Case {
    List raw;
    List expected;
    const char* why;
  };
  const Case cases[] = {
      {{}, {}, "nothing given"},
      {{"10.0.0.0/8,192.168.1.0/24", " 1.2.3.4 "}, {"10.0.0.0/8", "192.168.1.0/24", "1.2.3.4"}, "three items"},
      {{",, , \t", ""}, {}, "commas and blanks only"},
      {{"a,,b,", "\xE2\x80\x83" "c\xE2\x80\x83"}, {"a", "b", "c"}, "empty pieces dropped, Unicode blanks trimmed"},
      {{"x,x", "x"}, {"x", "x", "x"}, "duplicates kept in order"},
      {{"not an address"}, {"not an address"}, "no validation"},
  };
  // The reason is streamed after the comparison because a failure inside the loop would otherwise
  // show only the two lists, not which row produced them.
  for (const auto& c : cases) EXPECT_EQ(split_list(c.raw), c.expected) << c.why;
}

// countries upper-cases first, so both the check and the quoted text in an error see the
// upper-cased form. The sharp s row shows that upper-casing may change the length (one character
// becomes SS). The accented row shows that a letter outside A-Z is refused after upper-casing.
TEST(CountriesTest, Table) {
  struct Case {
    List raw;
    List expected;
    std::string error;
    const char* why;
  };
  // An error replaces the whole result: the "de", "deu" row expects the error for DEU, not a list
  // holding DE.
  const Case cases[] = {
      {{"de, fr"}, {"DE", "FR"}, "", "upper-cased"},
      {{" "}, {}, "", "blank gives nothing"},
      {{"\xC3\x9F"}, {"SS"}, "", "sharp s upper-cases to two letters"},
      {{"de", "deu"}, {}, "\"DEU\" is not a country code", "three letters, quoted upper-cased"},
      {{"d1"}, {}, "\"D1\" is not a country code", "a digit"},
      {{"\xC3\xA9s"}, {}, "\"\xC3\x89S\" is not a country code", "letters outside A-Z"},
  };
  for (const auto& c : cases) {
    auto got = countries(c.raw);
    // An empty error string marks a row that must succeed.
    if (c.error.empty()) {
      // ASSERT ends the whole test, not just this row, so the result is never dereferenced after a
      // failure.
      ASSERT_TRUE(got.ok()) << c.why << ": " << got.error().to_string();
      EXPECT_EQ(*got, c.expected) << c.why;
    } else {
      ASSERT_FALSE(got.ok()) << c.why;
      EXPECT_EQ(got.error().to_string(), c.error) << c.why;
    }
  }
}

// The arguments are, in order: allowed networks, allowed countries, blocked addresses, blocked
// countries and block categories. Each is split like split_list. Categories are lower-cased, so
// "TOR,Vpn" gives tor, vpn.
TEST(RulesTest, BuildsAllFiveLists) {
  auto got = rules({"10.0.0.0/8, 1.2.3.4"}, {"de,fr"}, {" 5.6.7.8"}, {"cn"}, {"TOR,Vpn", "datacenter", "BlockList"});
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->allow, (List{"10.0.0.0/8", "1.2.3.4"}));
  EXPECT_EQ(got->allow_countries, (List{"DE", "FR"}));
  EXPECT_EQ(got->block_ips, (List{"5.6.7.8"}));
  EXPECT_EQ(got->block_countries, (List{"CN"}));
  EXPECT_EQ(got->block, (List{"tor", "vpn", "datacenter", "blocklist"}));
  // With no input at all, every list is empty and the result equals a default AccessRules.
  EXPECT_EQ(*rules({}, {}, {}, {}, {}), AccessRules{});
}

// Only the first failing check is reported. The rows fix this order: block categories, then
// allowed countries, then blocked countries.
TEST(RulesTest, FirstErrorInCheckOrder) {
  struct Case {
    List allow_countries, block_countries, block;
    std::string error;
    const char* why;
  };
  // The PROXY row shows categories are lower-cased before the check, so the quoted text in the
  // error is lower case.
  const Case cases[] = {
      {{}, {}, {"proxy"}, "\"proxy\" is not one of tor, vpn, datacenter, blocklist", "unknown category"},
      {{}, {}, {"PROXY"}, "\"proxy\" is not one of tor, vpn, datacenter, blocklist", "quoted lower-cased"},
      {{"deu"}, {"xyz"}, {"proxy"}, "\"proxy\" is not one of tor, vpn, datacenter, blocklist",
       "a bad category hides bad countries"},
      {{"deu"}, {"xyz"}, {}, "\"DEU\" is not a country code", "allowed countries before blocked ones"},
      {{}, {"xyz"}, {}, "\"XYZ\" is not a country code", "blocked countries"},
  };
  for (const auto& c : cases) {
    auto got = rules({}, c.allow_countries, {}, c.block_countries, c.block);
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_EQ(got.error().to_string(), c.error) << c.why;
  }
}

// The server takes --allow and --block-ip as networks; text that is none used to reach it and
// fail there, after the tunnel had connected.
TEST(NetworkTest, AnAddressOrARange) {
  const struct {
    std::string_view text;
    bool taken;
    const char* why;
  } cases[] = {
      {"203.0.113.5", true, "an IPv4 address"},
      {"10.0.0.0/8", true, "an IPv4 range"},
      {"0.0.0.0/0", true, "every IPv4 address"},
      {"10.1.2.3/32", true, "one address as a range"},
      {"2001:db8::1", true, "an IPv6 address"},
      {"2001:db8::/32", true, "an IPv6 range"},
      {"::/0", true, "every IPv6 address"},
      {"::ffff:192.0.2.1/128", true, "IPv6 with an IPv4 tail"},
      {"10.0.0.0/33", false, "a prefix longer than IPv4 has"},
      {"2001:db8::/129", false, "a prefix longer than IPv6 has"},
      {"10.0.0.0/", false, "a slash without a length"},
      {"10.0.0.0/08", false, "a length with a leading zero"},
      {"10.0.0.0/-1", false, "a sign"},
      {"10.0.0.0/8/8", false, "two lengths"},
      {"10.0.0", false, "three parts"},
      {"10.0.0.256", false, "a part above 255"},
      {"010.0.0.1", false, "a leading zero, which some read as octal"},
      {"example.com", false, "a host name"},
      {"[::1]", false, "brackets"},
      {"fe80::1%eth0", false, "a zone"},
      {"*", false, "a wildcard"},
  };
  // Every refusal carries the same message with only the quoted text changed, so one expected
  // string serves all the refused rows.
  for (const auto& c : cases) {
    const auto got = network(c.text);
    if (c.taken) {
      ASSERT_TRUE(got.ok()) << c.why << ": " << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, c.text) << c.why;
    } else {
      ASSERT_FALSE(got.ok()) << c.why << ": " << c.text;
      EXPECT_EQ(got.error().to_string(),
                "\"" + std::string(c.text) + "\" is not an IP address or range (such as 203.0.113.5 or 10.0.0.0/8)")
          << c.why;
    }
  }
}

// Networks join the check order as follows: categories, then allowed networks, then allowed
// countries, then blocked addresses. Blocked countries are left empty in every row here.
TEST(RulesTest, NetworksAreCheckedInTheirPlaceInTheOrder) {
  const struct {
    List allow, allow_countries, block_ips, block;
    std::string error;
    const char* why;
  } cases[] = {
      {{"10.0.0.0/8, intranet"}, {}, {}, {}, "\"intranet\" is not an IP address or range (such as 203.0.113.5 or "
       "10.0.0.0/8)", "the second piece of an allow"},
      {{}, {}, {"1.2.3.4", "bad"}, {}, "\"bad\" is not an IP address or range (such as 203.0.113.5 or 10.0.0.0/8)",
       "a blocked address"},
      {{"x"}, {}, {}, {"proxy"}, "\"proxy\" is not one of tor, vpn, datacenter, blocklist", "categories first"},
      {{"x"}, {"deu"}, {}, {}, "\"x\" is not an IP address or range (such as 203.0.113.5 or 10.0.0.0/8)",
       "allow before the countries"},
      {{}, {"deu"}, {"x"}, {}, "\"DEU\" is not a country code", "allowed countries before blocked addresses"},
  };
  // Every row must fail. The intranet row shows that each comma-separated piece is checked, not
  // only the first.
  for (const auto& c : cases) {
    auto got = rules(c.allow, c.allow_countries, c.block_ips, {}, c.block);
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_EQ(got.error().to_string(), c.error) << c.why;
  }
}

// The arguments are the lists, an optional password and the login flag. A password that is
// present, even an empty one, conflicts with the login flag, and that conflict is reported before
// the empty-password check.
TEST(PolicyTest, PasswordAndLoginExcludeEachOther) {
  AccessRules lists;
  lists.allow = {"1.2.3.4"};
  auto both = policy(lists, std::string(), true);
  ASSERT_FALSE(both.ok()) << "an empty password still counts";
  EXPECT_EQ(both.error().to_string(), "Use either --password or --require-login, not both");

  // On success, Access holds the lists unchanged together with the password and the login flag as
  // given.
  auto password = policy(lists, "pw", false);
  ASSERT_TRUE(password.ok());
  EXPECT_EQ(*password, (Access{lists, "pw", false}));
  auto login = policy(lists, std::nullopt, true);
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(*login, (Access{lists, std::nullopt, true}));

  // An empty password would be one that every visitor knows; blanks are a password.
  auto empty = policy(lists, std::string(), false);
  // Only the exact empty string is refused; a single blank is a valid password and is kept
  // verbatim.
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(), "The password is empty: give one, or leave the password out");
  auto blank = policy(lists, " ", false);
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->password, " ");
}

}  // namespace
}  // namespace vardune::access
