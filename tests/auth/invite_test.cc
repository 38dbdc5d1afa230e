// Invite links: the two forms, and the one-line text of a link result.
#include <gtest/gtest.h>

#include "auth/link.h"

namespace vardune::auth {
namespace {

TEST(InviteLinks, Forms) {
  const struct {
    std::string_view text;
    std::optional<InviteLink> expected;
    const char* reason;
  } cases[] = {
      {"vardune://invite/TOK?server=https%3A%2F%2Frelay.example%2F", InviteLink{"https://relay.example", "TOK"},
       "scheme link with an encoded URL and a trailing slash"},
      {"vardune://invite/TOK?x=1&server=relay.example", InviteLink{"https://relay.example", "TOK"},
       "another piece first; a server without scheme gains https"},
      {"vardune://invite/TOK?server=http://a&server=http://b", InviteLink{"http://a", "TOK"}, "the first server wins"},
      {"vardune://invite/TOK?server=", InviteLink{"https://", "TOK"}, "an empty server is taken"},
      {"vardune://invite//TOK/?server=a", InviteLink{"https://a", "TOK"}, "slashes around the token"},
      {"vardune://invite/?server=a", InviteLink{"https://a", ""}, "empty token"},
      {"vardune://invite/T%41K?server=a", InviteLink{"https://a", "T%41K"}, "the token is not decoded"},
      {"vardune://invite/TOK", std::nullopt, "no query"},
      {"vardune://invite/TOK?srv=a", std::nullopt, "no server piece"},
      {"https://relay.example/@vardune/invite/TOK/", InviteLink{"https://relay.example", "TOK"}, "web link"},
      {"http://relay.example:8080/@vardune/invite/TOK?x=1", InviteLink{"http://relay.example:8080", "TOK?x=1"},
       "the query stays in a web token"},
      {"  \n https://r/@vardune/invite/TOK \r\n", InviteLink{"https://r", "TOK"}, "surrounding white space"},
      {"relay.example/@vardune/invite/TOK", std::nullopt, "web link without a scheme"},
      {"HTTPS://Relay.Example/@vardune/invite/TOK", InviteLink{"https://Relay.Example", "TOK"},
       "the web link's scheme in any case"},
      {"ftp://relay.example/@vardune/invite/TOK", std::nullopt, "a web link of another scheme"},
      {"vardune://invite/TOK?server=HTTP%3A%2F%2Frelay.example", InviteLink{"http://relay.example", "TOK"},
       "the server's scheme in any case"},
      {"vardune://invite/TOK?server=ftp%3A%2F%2Frelay.example", InviteLink{"ftp://relay.example", "TOK"},
       "another scheme is kept, for the link to be refused"},
      {"https://relay.example/@vardune/connect/CODE", std::nullopt, "a share link"},
      {"", std::nullopt, "nothing"},
  };
  // The whole optional is compared, so a nullopt row demands a refusal and every other row checks
  // server and token together. The reason and the input name the failing row.
  for (const auto& c : cases) EXPECT_EQ(parse_invite_link(c.text), c.expected) << c.reason << ": " << c.text;
}

// linked_message turns a link result or an error into one line of text plus an ok flag.
TEST(LinkedMessage, Texts) {
  LinkResult ok{{"Relay", "1", "d"}, {"ada", std::nullopt}};
  EXPECT_EQ(linked_message(ok).text, "Linked to Relay as ada");
  EXPECT_TRUE(linked_message(ok).ok);
  // With a second name in the account pair, that name is the account shown and the first becomes
  // its host.
  LinkResult guest{{"Relay", "1", "d"}, {"ada", "bob"}};
  EXPECT_EQ(linked_message(guest).text, "Linked to Relay as bob (guest of ada)");
  // A nested error is printed outer first, then inner, joined by ": ", and the ok flag is false.
  const LinkedMessage failed = linked_message(Result<LinkResult>(Error("outer", Error("inner"))));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "outer: inner");
}

}  // namespace
}  // namespace vardune::auth
