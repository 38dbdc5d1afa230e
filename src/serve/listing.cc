/*
 * Builds the HTML directory listing. sort_listing orders the entries, and listing_page keeps that
 * order while writing the title, a parent row and one row per entry. Each name is escaped with
 * href_escape for the link and with html_escape for the text, and size_text is shown for files
 * only.
 */
#include "serve/listing.h"

#include <algorithm>
#include <cstdio>

#include "base/unicode.h"

namespace vardune::serve {

void sort_listing(std::vector<ListingEntry>& entries) {
  struct Keyed {
    std::string key;
    ListingEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  // Each key is lower-cased once here instead of in every comparison; the entries are moved out
  // and stay empty until they are refilled at the end.
  for (auto& e : entries) keyed.push_back({unicode::to_lower(e.name), std::move(e)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // When only one of the two is a directory, returning a's flag puts the directory first.
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;  // std::string compares bytes as unsigned char
  });
  entries.clear();
  for (auto& k : keyed) entries.push_back(std::move(k.entry));
}

std::string size_text(std::uint64_t size) {
  if (size < 1024) return std::to_string(size) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  // Example: 1536 gives x = 1.5, which is below 1024, so the unit stays KB and the text is "1.5
  // KB". The loop stops at TB, so larger sizes let x grow past 1024.
  double x = static_cast<double>(size) / 1024.0;
  int unit = 0;
  while (x >= 1024.0 && unit < 3) {
    x /= 1024.0;
    ++unit;
  }
  // printf rounds the exact binary value to nearest, an exact tie to even: 1.25 gives "1.2".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", x, kUnits[unit]);
  return buf;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string href_escape(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Example: a space (0x20) becomes "%20". Each byte of a multi-byte name is escaped on its
      // own, so "é" becomes "%C3%A9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string listing_page(std::string_view decoded_path, const std::vector<ListingEntry>& entries) {
  // The title goes into HTML text, so it is escaped.
  const std::string title = decoded_path.empty() ? std::string("/") : html_escape(decoded_path);
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>Index of ";
  page += title;
  page +=
      "</title><style>body{font-family:system-ui,sans-serif;margin:2rem auto;max-width:48rem;padding:0 "
      "1rem;color:#222}h1{font-size:1.25rem}table{border-collapse:collapse;width:100%}td{padding:.35rem "
      ".5rem;border-bottom:1px solid #eee}td.s{text-align:right;color:#888;white-space:nowrap}a{color:#0d9488;"
      "text-decoration:none}a:hover{text-decoration:underline}</style></head><body><h1>Index of ";
  page += title;
  page += "</h1><table>";
  // The root gets no parent row, whether it arrives empty or as "/".
  if (!decoded_path.empty() && decoded_path != "/") {
    page += "<tr><td><a href=\"../\">../</a></td><td class=\"s\"></td></tr>";
  }
  for (const auto& e : entries) {
    const char* slash = e.is_dir ? "/" : "";
    page += "<tr><td><a href=\"";
    page += href_escape(e.name);
    page += slash;
    page += "\">";
    page += html_escape(e.name);
    page += slash;
    page += "</a></td><td class=\"s\">";
    if (!e.is_dir) page += size_text(e.size);
    page += "</td></tr>";
  }
  page += "</table></body></html>";
  return page;
}

}  // namespace vardune::serve
