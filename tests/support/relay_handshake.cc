// Reading the head of a connection's first request.
#include "support/relay_server.h"

namespace vardune::fake {
namespace {

// Only spaces and tabs are stripped, at both ends.
std::string trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Splits at CRLF: the first line is the request line, then each line up to the first empty one is
// a header split at its first colon with the value trimmed; a line without a colon becomes a name
// with an empty value.
Handshake parse_head(std::string_view head, int link) {
  Handshake hs;
  hs.link = link;
  hs.raw = std::string(head);
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    // After the last line pos passes the end, which ends the loop.
    pos = end + 2;
    if (first) {
      hs.request_line = std::string(line);
      first = false;
      continue;
    }
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      hs.headers.emplace_back(std::string(line), "");
    } else {
      hs.headers.emplace_back(std::string(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
    }
  }
  return hs;
}

std::string request_path(const std::string& request_line) {
  auto a = request_line.find(' ');
  if (a == std::string::npos) return {};
  auto b = request_line.find(' ', a + 1);
  std::string target = request_line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  // For "GET /tunnel?id=7 HTTP/1.1" the target is "/tunnel?id=7" and the path "/tunnel"; a line
  // with no space gives an empty path.
  return target.substr(0, target.find('?'));
}

const char* status_reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Any other status gets the generic "Refused".
    default: return "Refused";
  }
}

}  // namespace vardune::fake
