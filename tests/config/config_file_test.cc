// The bytes of config.json as written, and the strict reader with its messages.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace vardune::config {
namespace {

// encode writes every key in a fixed order with a two-space indent, writes unset optional texts as
// null, and adds no line break after the closing brace.
TEST(ConfigEncodeTest, DefaultRecordHasEveryKeyAndNoFinalLineBreak) {
  EXPECT_EQ(encode(Config{}),
            "{\n"
            "  \"server_url\": null,\n"
            "  \"device_token\": null,\n"
            "  \"accept_invalid_certs\": false,\n"
            "  \"update_checked_at\": 0,\n"
            "  \"update_latest\": null\n"
            "}");
}

TEST(ConfigEncodeTest, EscapesOnlyWhatJsonRequires) {
  Config config;
  config.server_url = "https://h\xC3\xA9st";                 // non-ASCII stays UTF-8
  // The explicit 14 is the count of bytes from q to the slash.
  config.device_token = std::string("q\"b\\s\b\f\n\r\t\x01\x1f\x7f/", 14);
  config.accept_invalid_certs = true;
  // The largest 64-bit value is written out in full digits.
  config.update_checked_at = 18446744073709551615ull;
  config.update_latest = "v1.2.3";
  EXPECT_EQ(encode(config),
            "{\n"
            "  \"server_url\": \"https://h\xC3\xA9st\",\n"
            "  \"device_token\": \"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\",\n"
            "  \"accept_invalid_certs\": true,\n"
            "  \"update_checked_at\": 18446744073709551615,\n"
            "  \"update_latest\": \"v1.2.3\"\n"
            "}");
  // Decoding the encoded text must give back an equal record.
  auto back = decode(encode(config));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, config);
}

// Each of the two invalid bytes comes back as one three-byte replacement character, while a and b
// and z survive, so the written file still decodes.
TEST(ConfigEncodeTest, TextThatIsNotUtf8StillWritesALoadableFile) {
  Config config;
  config.device_token = "ab\xFF\xC3z";
  auto back = decode(encode(config));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->device_token, "ab\xEF\xBF\xBD\xEF\xBF\xBDz");
}

// A default record with only server_url set.
Config with_server(std::string url) {
  Config c;
  c.server_url = std::move(url);
  return c;
}

// Both forms map onto one record. The array form takes fields by position, in the order encode
// writes them, and missing trailing elements, missing keys and null all leave the default. Unknown
// keys are skipped with any value, however nested. Key matching is exact, so "Server_URL" is
// unknown, and a repeated unknown key is not a duplicate.
TEST(ConfigDecodeTest, AcceptedForms) {
  Config full;
  full.server_url = "a";
  full.accept_invalid_certs = true;
  full.update_checked_at = 5;
  full.update_latest = "v1";
  struct Case {
    std::string text;
    Config expected;
    const char* why;
  };
  const Case cases[] = {
      {"{}", Config{}, "missing keys take their defaults"},
      {" \t\r\n{}\n\n ", Config{}, "JSON white space around the value"},
      {"[]", Config{}, "empty array is the default record"},
      {"[\"a\"]", with_server("a"), "short array: trailing fields default"},
      {"[\"a\",null,true,5,\"v1\"]", full, "array form by position"},
      {"{\"update_latest\":\"v1\",\"update_checked_at\":5,\"accept_invalid_certs\":true,\"server_url\":\"a\"}", full,
       "object keys in any order"},
      {"{\"server_url\": null}", Config{}, "null is absent"},
      {"{\"server_url\": \"\"}", with_server(""), "empty text is present"},
      {"{\"Server_URL\": 1, \"newer\": {\"a\": [1, -2.5e3, true, null, \"s\\n\", {}, []]}, \"server_url\": \"a\"}",
       with_server("a"), "unknown keys are skipped with their values, case-sensitive match"},
      {"{\"x\": 1, \"x\": 2}", Config{}, "an unknown key twice is no duplicate"},
      {"{\"server\\u005furl\": \"a\\u00e9\\ud83d\\ude00\\/\"}", with_server("a\xC3\xA9\xF0\x9F\x98\x80/"),
       "escapes in keys and values"},
      {"{\"update_checked_at\": 18446744073709551615}", [] { Config c; c.update_checked_at = ~0ull; return c; }(),
       "largest u64"},
  };
  for (const auto& c : cases) {
    auto got = decode(c.text);
    ASSERT_TRUE(got.ok()) << c.why << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.why;
  }
}

TEST(ConfigDecodeTest, RefusedWithMessageAndPosition) {
  struct Case {
    std::string text;
    std::string message;
    const char* why;
  };
  // Numbers that are not plain non-negative integers within u64 are described as floating point.
  // So -0, 1e3 and 2^64 are, the last shown rounded as 18446744073709552000.0.
  const Case cases[] = {
      {"{\n  \"server_url\": null,\n  \"server_url\": \"x\"\n}", "duplicate field `server_url` at line 3 column 14",
       "duplicate key, at its closing quote"},
      {"[\"a\",null,true,5,\"v1\",6]", "trailing characters at line 1 column 23", "sixth array element"},
      {"[\"a\",]", "trailing comma at line 1 column 6", "trailing comma in array"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9", "trailing comma in object"},
      {"{\"a\": [1,]}", "trailing comma at line 1 column 10", "trailing comma in a skipped value"},
      {"{} x", "trailing characters at line 1 column 4", "text after the value"},
      {"", "EOF while parsing a value at line 1 column 0", "empty file"},
      {"5", "invalid type: integer `5`, expected struct Config at line 1 column 1", "a number is no record"},
      {"\"x\"", "invalid type: string \"x\", expected struct Config at line 1 column 3", "a string is no record"},
      {"null", "invalid type: null, expected struct Config at line 1 column 4", "null is no record"},
      {"{\"update_checked_at\": -1}", "invalid value: integer `-1`, expected u64 at line 1 column 24", "negative"},
      {"{\"update_checked_at\": 1.5}", "invalid type: floating point `1.5`, expected u64 at line 1 column 25",
       "fraction"},
      {"{\"update_checked_at\": 1e3}", "invalid type: floating point `1000.0`, expected u64 at line 1 column 25",
       "exponent"},
      {"{\"update_checked_at\": -0}", "invalid type: floating point `-0.0`, expected u64 at line 1 column 24",
       "negative zero"},
      {"{\"update_checked_at\": 18446744073709551616}",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 42", "past 64 bits"},
      {"{\"update_checked_at\": null}", "invalid type: null, expected u64 at line 1 column 26", "null u64"},
      {"{\"update_checked_at\": \"5\"}", "invalid type: string \"5\", expected u64 at line 1 column 25", "string u64"},
      {"{\"accept_invalid_certs\": \"yes\"}", "invalid type: string \"yes\", expected a boolean at line 1 column 30",
       "string for boolean"},
      {"{\"accept_invalid_certs\": 1}", "invalid type: integer `1`, expected a boolean at line 1 column 26",
       "number for boolean"},
      {"{\"server_url\": 5}", "invalid type: integer `5`, expected a string at line 1 column 16", "number for text"},
      {"{\"server_url\": false}", "invalid type: boolean `false`, expected a string at line 1 column 20",
       "boolean for text"},
      {"{\"server_url\": [\"a\"]}", "invalid type: sequence, expected a string at line 1 column 15",
       "array for text, before its bracket"},
      {"{\"server_url\": {}}", "invalid type: map, expected a string at line 1 column 15", "object for text"},
      {"{\"server_url\": \"abc", "EOF while parsing a string at line 1 column 19", "truncated string"},
      {"{\"server_url\": \"abc\"", "EOF while parsing an object at line 1 column 20", "truncated object"},
      {"[\"abc\"", "EOF while parsing a list at line 1 column 6", "truncated array"},
      {"{\"server_url\" \"a\"}", "expected `:` at line 1 column 15", "missing colon"},
      {"{\"server_url\": \"a\" \"b\"}", "expected `,` or `}` at line 1 column 20", "missing comma"},
      {"{server_url: 1}", "key must be a string at line 1 column 2", "bare key"},
      {"{\"server_url\": \"a\\x\"}", "invalid escape at line 1 column 19", "bad escape"},
      {"{\"server_url\": \"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18", "raw tab in text"},
      {"{\"server_url\": \"\\ud83d\"}", "unexpected end of hex escape at line 1 column 23", "lone high surrogate"},
      {"{\"accept_invalid_certs\": tru}", "expected ident at line 1 column 29", "misspelt literal"},
      {"{\"a\": 01}", "invalid number at line 1 column 8", "leading zero"},
      {"// comment\n{}", "expected value at line 1 column 1", "no comments"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", "a byte-order mark is not white space"},
      {"{\n\"a\": [\n1,\n2\n3]}", "expected `,` or `]` at line 5 column 1", "line counting"},
  };
  // The whole message is compared, including its line and column.
  for (const auto& c : cases) {
    auto got = decode(c.text);
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_EQ(got.error().to_string(), c.message) << c.why << "\n  input: " << c.text;
  }
}

// A million nested brackets, whether skipped whole or left open, must be handled without
// recursion.
TEST(ConfigDecodeTest, DeepNestingNeitherCrashesNorRecurses) {
  constexpr std::size_t kDepth = 1'000'000;
  const std::string skipped = "{\"newer\": " + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  EXPECT_TRUE(decode(skipped).ok());

  const std::string unclosed = "{\"newer\": " + std::string(kDepth, '[');
  auto got = decode(unclosed);
  ASSERT_FALSE(got.ok());
  // EOF is reported at the last bracket: the text before the brackets, {"newer": with its space,
  // is ten characters, so the column is 10 + kDepth.
  EXPECT_EQ(got.error().to_string(), "EOF while parsing a list at line 1 column " + std::to_string(10 + kDepth));

  // A top-level array is the positional form, so its first element, itself an array, fails the
  // string check for server_url, and that type fault is what is reported.
  auto positional = decode(std::string(kDepth, '['));
  ASSERT_FALSE(positional.ok());
  EXPECT_EQ(positional.error().to_string(), "invalid type: sequence, expected a string at line 1 column 1");
}

// encode ends with the closing brace and no line break, so every shorter prefix, the empty one
// included, is incomplete and must fail.
TEST(ConfigDecodeTest, EveryTruncationOfAValidFileIsAnErrorNotACrash) {
  Config config;
  config.server_url = "https://relay.example";
  config.device_token = "tok\"en\n\xC3\xA9";
  config.update_checked_at = 1700000000;
  const std::string text = encode(config);
  for (std::size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(decode(text.substr(0, n)).ok()) << "prefix of " << n << " bytes";
  }
  EXPECT_TRUE(decode(text).ok());
}

// Each byte in turn is replaced by each of thirteen characters: structural ones, an escape, a line
// break, a letter, a digit, a minus and a non-ASCII byte. The result may decode, but if it fails,
// its message must carry a position.
TEST(ConfigDecodeTest, CorruptingAnyOneByteGivesARecordOrALocatedError) {
  Config config;
  config.server_url = "https://relay.example";
  config.device_token = "t\\k";
  config.update_checked_at = 42;
  config.update_latest = "v2";
  const std::string text = encode(config);
  const char replacements[] = {'\0', '"', '\\', '{', '}', '[', ',', ':', '\n', 'x', '9', '-', '\xC3'};
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    for (char r : replacements) {
      // A fresh copy for each replacement keeps exactly one byte changed.
      std::string corrupt = text;
      corrupt[pos] = r;
      auto got = decode(corrupt);
      if (!got.ok()) {
        EXPECT_NE(got.error().message().find(" at line "), std::string::npos)
            << "byte " << pos << " -> " << int(r) << ": " << got.error().to_string();
      }
    }
  }
}

}  // namespace
}  // namespace vardune::config
