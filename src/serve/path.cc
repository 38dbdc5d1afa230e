/*
 * Turns a request target into what the file server acts on. raw_path drops the query,
 * percent_decode turns escapes into bytes, path_segments splits the decoded path into folder
 * components or refuses it, redirect_location builds the trailing-slash redirect from the raw
 * path, and content_type picks a type from the extension.
 */
#include "serve/path.h"

#include <array>
#include <utility>

#include "base/unicode.h"

namespace vardune::serve {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view raw_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string percent_decode(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both digit positions must exist, so a "%4" at the end stays literal. "%4G" keeps the "%",
    // and then "4" and "G" are copied one by one.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int hi = hex_value(raw[i + 1]);
      const int lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(raw[i]);
  }
  // Only invalid UTF-8 is rebuilt code point by code point, with each bad sequence coming out as
  // U+FFFD.
  if (unicode::is_valid_utf8(bytes)) return bytes;
  std::string text;
  for (std::size_t pos = 0; pos < bytes.size();) unicode::append_utf8(text, unicode::next_code_point(bytes, pos));
  return text;
}

std::optional<std::vector<std::string>> path_segments(std::string_view decoded) {
  std::vector<std::string> out;
  while (true) {
    const auto slash = decoded.find('/');
    const std::string_view segment = decoded.substr(0, slash);
    // A ".." refuses the whole path instead of climbing: "a/../b" yields nothing rather than
    // ["b"], and "%2e%2e" is refused the same way once it is decoded.
    if (segment == "..") return std::nullopt;
    if (segment.find('\\') != std::string_view::npos || segment.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    // Example: "/a//./b" splits into "", "a", "", "." and "b", which gives ["a", "b"].
    if (!segment.empty() && segment != ".") out.emplace_back(segment);
    if (slash == std::string_view::npos) break;
    decoded.remove_prefix(slash + 1);
  }
  return out;
}

std::string redirect_location(std::string_view raw) {
  // "//host/x" would send the browser to another site; one leading "/" names the same place.
  std::size_t slashes = 0;
  while (slashes < raw.size() && raw[slashes] == '/') ++slashes;
  // Example: "///x" has 3 slashes; 2 are removed, leaving "/x", so the result is "/x/".
  if (slashes > 1) raw.remove_prefix(slashes - 1);
  std::string out(raw);
  out += '/';
  // An empty raw path gives "/". A raw path made only of slashes is first cut to "/", which with
  // the added slash becomes "//", and this line trims it to "/".
  if (out.starts_with("//")) out.erase(0, 1);
  return out;
}

std::string_view content_type(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTypes{{
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"log", "text/plain; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"ttf", "font/ttf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"wasm", "application/wasm"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
  }};
  constexpr std::string_view kDefault = "application/octet-stream";
  const auto dot = file_name.rfind('.');
  // A leading dot, as in ".htaccess", counts as no extension. "a." gives an empty extension, which
  // matches no entry.
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  const std::string_view ext = file_name.substr(dot + 1);
  if (!unicode::is_valid_utf8(ext)) return kDefault;
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, type] : kTypes) {
    if (e == lower) return type;
  }
  return kDefault;
}

}  // namespace vardune::serve
