/*
 * Checks how a request head is read and how its target becomes a path into the served folder. The
 * request line is split into method and target; HeadReader takes bytes in any pieces and ends in
 * kReading, kDone or kClose; the target then goes through raw_path, percent_decode and
 * path_segments, which together must refuse any way out of the folder; redirect_location and
 * content_type give the answer's headers.
 */
#include <gtest/gtest.h>

#include <string>

#include "serve/head.h"
#include "serve/path.h"

namespace vardune::serve {
namespace {

// Splitting happens at any Unicode white space, not only ASCII blanks, and a missing target falls
// back to /.
TEST(ServeRequestLineTest, SplitsAtUnicodeWhiteSpace) {
  struct Case {
    const char* line;
    const char* method;
    const char* target;
    const char* why;
  };
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\n", "GET", "/a", "ordinary line"},
      {"GET\t\t /a  HTTP/1.1", "GET", "/a", "runs of blanks are one separator"},
      {"  HEAD /b", "HEAD", "/b", "leading blanks dropped"},
      {"GET\xC2\x85/x", "GET", "/x", "NEL is white space"},
      {"GET\xE3\x80\x80/y z", "GET", "/y", "ideographic space is white space"},
      {"GET", "GET", "/", "no target means /"},
      {"\r\n", "", "/", "empty line: empty method"},
      {"", "", "/", "nothing at all"},
  };
  for (const auto& c : cases) {
    const auto got = parse_request_line(c.line);
    EXPECT_EQ(got.method, c.method) << c.why;
    EXPECT_EQ(got.target, c.target) << c.why;
  }
}

// Feeds `bytes` in slices of `piece` bytes and stops once the reader leaves kReading, so bytes
// after the head may never be fed.
HeadReader::State feed_all(HeadReader& r, const std::string& bytes, std::size_t piece) {
  for (std::size_t i = 0; i < bytes.size() && r.state() == HeadReader::State::kReading; i += piece) {
    r.feed(std::string_view(bytes).substr(i, piece));
  }
  return r.state();
}

// Pieces of 1, 3 and 7 bytes split the blank line that ends the head across feeds, while 1000
// hands over the whole string, body included, at once.
TEST(ServeHeadReaderTest, EndsAtTheBlankLineInAnyPieces) {
  const std::string head = "GET /x?y HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\nBODY";
  for (std::size_t piece : {1, 3, 7, 1000}) {
    HeadReader r;
    EXPECT_EQ(feed_all(r, head, piece), HeadReader::State::kDone) << piece;
    EXPECT_EQ(r.request().method, "GET");
    EXPECT_EQ(r.request().target, "/x?y");
  }
}

// Each case is fed in one call, with finish() standing for the end of the stream; lines too long
// or not UTF-8 give kClose, while a head that is merely too large still gives kDone.
TEST(ServeHeadReaderTest, Limits) {
  using S = HeadReader::State;
  const std::string header(100, 'h');
  std::string many_headers = "GET / HTTP/1.1\r\n";
  while (many_headers.size() <= kMaxHeadBytes) many_headers += header + "\r\n";
  struct Case {
    std::string bytes;
    bool eof;
    S want;
    const char* why;
  };
  // The line cap counts the line feed: GET / is 5 bytes, so kMaxLineBytes - 6 letters plus the
  // line feed come to exactly kMaxLineBytes and pass, while kMaxLineBytes - 5 letters make one
  // byte more and close.
  const Case cases[] = {
      {"GET / HTTP/1.1\n\n", false, S::kDone, "bare line feeds end lines"},
      {"GET / HTTP/1.1\r\nHost: a\r\n", false, S::kReading, "head not over yet"},
      {"GET / HTTP/1.1\r\nHost: a\r\n", true, S::kDone, "end of stream ends the head"},
      {"GET / HTTP/1.1", true, S::kDone, "request line cut off by the end"},
      {"", true, S::kDone, "nothing sent: an empty request line"},
      {many_headers, false, S::kDone, "past 16 KiB of head: answered without the rest"},
      {"GET /" + std::string(kMaxLineBytes - 6, 'a') + "\n\n", false, S::kDone, "a request line of exactly 8 KiB"},
      {"GET /" + std::string(kMaxLineBytes - 5, 'a') + "\n", false, S::kClose, "request line one byte too long"},
      {"GET /" + std::string(kMaxLineBytes, 'a'), false, S::kClose, "too long before any line end"},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxLineBytes, 'a') + "\r\n", false, S::kClose, "header line too long"},
      {"GET /\xFF HTTP/1.1\r\n\r\n", false, S::kClose, "request line not UTF-8"},
      {"GET / HTTP/1.1\r\nX: \xC0\xAF\r\n\r\n", false, S::kClose, "header line not UTF-8 (overlong)"},
      {"GET / HTTP/1.1\r\nX: \xFF", true, S::kClose, "cut-off header line not UTF-8"},
  };
  for (const auto& c : cases) {
    HeadReader r;
    r.feed(c.bytes);
    if (c.eof) r.finish();
    EXPECT_EQ(r.state(), c.want) << c.why;
  }
}

// Up to 1280 chunks of 8192 bytes, 10 MiB in all, are on offer; the reader must reach kClose
// within two feeds.
TEST(ServeHeadReaderTest, TenMegabytesWithoutALineEndStopAtTheCap) {
  HeadReader r;
  const std::string chunk(8192, 'a');
  int fed = 0;
  while (r.state() == HeadReader::State::kReading && fed < 1280) {
    r.feed(chunk);
    ++fed;
  }
  EXPECT_EQ(r.state(), HeadReader::State::kClose);
  EXPECT_LE(fed, 2) << "the reader must give up within the first line's worth of bytes";
}

// Only a percent followed by two hex digits decodes, and anything else stays as written; in /%%41
// the first percent is kept and %41 still decodes, giving /%A.
TEST(ServePathTest, PercentDecode) {
  struct Case {
    const char* raw;
    const char* decoded;
    const char* why;
  };
  const Case cases[] = {
      {"/%41", "/A", "upper-case escape"},
      {"/%6a%6A", "/jj", "either case of hex digit"},
      {"/a%4", "/a%4", "escape cut off at the end stays"},
      {"/%zz", "/%zz", "not hex stays"},
      {"/%+5", "/%+5", "plus is not a hex digit"},
      {"/a+b", "/a+b", "plus stays plus"},
      {"/%2F", "//", "escaped slash decodes"},
      {"/%C3%A9", "/\xC3\xA9", "escaped UTF-8"},
      {"/%FF", "/\xEF\xBF\xBD", "invalid UTF-8 becomes U+FFFD"},
      {"/%%41", "/%A", "stray percent then escape"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.raw), c.decoded) << c.why;
}

// The checks run on the decoded path, so escaped dots, slashes and backslashes are caught as if
// written plainly; /a%2F..%2Fb decodes to /a/../b and is refused, and nullopt means refused.
TEST(ServePathTest, SegmentsRefuseTraversalAfterDecoding) {
  using V = std::vector<std::string>;
  struct Case {
    const char* raw;
    std::optional<V> want;
    const char* why;
  };
  const Case cases[] = {
      {"/", V{}, "root"},
      {"", V{}, "empty path is the root"},
      {"/a//b/./c/", V{"a", "b", "c"}, "empty and dot segments skipped"},
      {"/a..b/..c", V{"a..b", "..c"}, "dots inside names are fine"},
      {"/..", std::nullopt, "parent"},
      {"/a/../b", std::nullopt, "parent in the middle"},
      {"/a/%2e%2e/b", std::nullopt, "escaped parent"},
      {"/a/%2E%2E", std::nullopt, "escaped parent, upper case"},
      {"/a/.%2e/b", std::nullopt, "half-escaped parent"},
      {"/a%2F..%2Fb", std::nullopt, "escaped slashes split too"},
      {"/a%5Cb", std::nullopt, "escaped backslash"},
      {"/..%5c..%5cetc", std::nullopt, "backslash traversal"},
      {"/a\\b", std::nullopt, "literal backslash"},
      {"/a%00b", std::nullopt, "escaped NUL"},
      {"/%2e", V{}, "escaped dot is skipped like a dot"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_segments(percent_decode(raw_path(c.raw))), c.want) << c.why;
}

// Only a literal question mark starts the query; an escaped %3F stays part of the path.
TEST(ServePathTest, RawPathDropsTheQuery) {
  EXPECT_EQ(raw_path("/docs?x=1"), "/docs");
  EXPECT_EQ(raw_path("?x"), "");
  EXPECT_EQ(raw_path("/a%3Fb?c?d"), "/a%3Fb");
}

// The path, still escaped, gets a trailing slash, and any run of leading slashes becomes one,
// because a Location that starts with // would name a host.
TEST(ServePathTest, RedirectLocationNeverNamesAnotherHost) {
  struct Case {
    const char* raw;
    const char* location;
    const char* why;
  };
  const Case cases[] = {
      {"/docs", "/docs/", "ordinary folder"},
      {"", "/", "empty raw path"},
      {"/a%20b", "/a%20b/", "escapes kept"},
      {"//evil.example", "/evil.example/", "protocol-relative form collapsed"},
      {"///evil.example/x", "/evil.example/x/", "any run of leading slashes"},
      {"/a//b", "/a//b/", "inner double slash is harmless"},
  };
  for (const auto& c : cases) EXPECT_EQ(redirect_location(c.raw), c.location) << c.why;
}

// The type comes from the text after the last dot, in any case; a name with nothing after its last
// dot, or with an extension missing from the table such as gz, gets application/octet-stream.
TEST(ServePathTest, ContentTypes) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"PHOTO.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"app.mjs", "text/javascript; charset=utf-8"},
      {"index.HTML", "text/html; charset=utf-8"},
      {"notes.md", "text/plain; charset=utf-8"},
      {"data.json", "application/json; charset=utf-8"},
      {"f.woff2", "font/woff2"},
      {"song.mp3", "audio/mpeg"},
      {"README", "application/octet-stream"},
      {".gitignore", "application/octet-stream"},
      {"..", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"x.\xFF", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace vardune::serve
