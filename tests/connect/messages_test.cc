// The joiner's control messages and the port-in-use error record.
#include "connect/messages.h"

#include <gtest/gtest.h>

#include <sstream>

#include "connect/events.h"

namespace vardune::connect {
namespace {

using nlohmann::json;

// dump() without an indent writes no spaces, and the keys come out sorted because nlohmann::json
// keeps objects in a std::map by default, so code precedes type.
TEST(JoinerMessagesTest, JoinIsCompactWithSortedKeys) {
  EXPECT_EQ(join_message("abc-DEF").dump(), R"({"code":"abc-DEF","type":"join"})");
}

TEST(JoinerMessagesTest, ReadsJoined) {
  struct Case {
    const char* text;
    std::optional<JoinedInfo> want;  // nothing: "joined without port"
    const char* why;
  };
  // Only an integer from 0 to 65535 is taken as the port, and every other form gives the same
  // error; an absent or non-boolean online reads as true.
  const Case cases[] = {
      {R"({"type":"joined","port":8080,"online":false})", JoinedInfo{8080, false}, "both keys"},
      {R"({"type":"joined","port":8080})", JoinedInfo{8080, true}, "no online: owner counts as online"},
      {R"({"type":"joined","port":8080,"online":"no"})", JoinedInfo{8080, true}, "online of another type"},
      {R"({"type":"joined","port":0})", JoinedInfo{0, true}, "port 0 is a port"},
      {R"({"type":"joined","port":65535})", JoinedInfo{65535, true}, "the highest port"},
      {R"({"type":"joined","port":65536})", std::nullopt, "above 65535 would wrap to 0"},
      {R"({"type":"joined","port":70000})", std::nullopt, "would wrap to 4464"},
      {R"({"type":"joined","port":-1})", std::nullopt, "negative"},
      {R"({"type":"joined","port":8080.0})", std::nullopt, "a fraction is no integer"},
      {R"({"type":"joined","port":"8080"})", std::nullopt, "a text"},
      {R"({"type":"joined"})", std::nullopt, "missing"},
      {R"({})", std::nullopt, "empty object"},
      {R"([8080])", std::nullopt, "not an object"},
  };
  for (const auto& c : cases) {
    // All texts are valid JSON, so json::parse does not throw here and each case exercises
    // read_joined alone.
    const auto got = read_joined(json::parse(c.text));
    if (c.want) {
      // The error text is printed only to explain an unexpected failure.
      ASSERT_TRUE(got.ok()) << c.why << ": " << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << c.why << ": " << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.why << ": " << c.text;
      EXPECT_EQ(got.error().to_string(), "joined without port") << c.why;
    }
  }
}

TEST(JoinerMessagesTest, ReadsBye) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
    const char* why;
  };
  // read_bye gives nothing unless type is the text "bye"; a bye whose reason is missing or not a
  // string gets the default reason.
  const Case cases[] = {
      {R"({"type":"bye","reason":"the owner closed the share"})", "the owner closed the share", "with a reason"},
      {R"({"type":"bye"})", "closed by the server", "without a reason"},
      {R"({"type":"bye","reason":7})", "closed by the server", "a reason that is no text"},
      {R"({"type":"error","message":"x"})", std::nullopt, "another type"},
      {R"({"type":["bye"]})", std::nullopt, "a type that is no text"},
      {R"("bye")", std::nullopt, "not an object"},
  };
  // EXPECT_EQ on optionals also fails when only one side is empty.
  for (const auto& c : cases) EXPECT_EQ(read_bye(json::parse(c.text)), c.want) << c.why << ": " << c.text;
}

// The record survives a trip through Error: to_error writes the message, and from reads the record
// back, even with context wrapped around it.
TEST(PortInUseTest, TravelsAsAnErrorAndComesBack) {
  const PortInUse record{8080, "[::1]"};
  const Error error = record.to_error();
  EXPECT_EQ(error.to_string(), "Port 8080 is already in use on [::1]");
  EXPECT_EQ(PortInUse::from(error), record);
  EXPECT_EQ(PortInUse::from(error.context("Could not join")), record) << "context around it keeps it readable";
  // So from does not go by the message text; a plain Error with identical words yields nothing.
  EXPECT_EQ(PortInUse::from(Error("Port 8080 is already in use on [::1]")), std::nullopt)
      << "only the record's own error counts, not a look-alike text";

  std::ostringstream debug;
  debug << record;
  // The debug form quotes bind but not port.
  EXPECT_EQ(debug.str(), R"(PortInUse { port: 8080, bind: "[::1]" })");
}

}  // namespace
}  // namespace vardune::connect
