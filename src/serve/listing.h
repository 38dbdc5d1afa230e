// The HTML page that lists a directory without index.html, and the texts it is made of.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vardune::serve {

/// One row of a listing. `is_dir` is false for a link, even one to a directory.
struct ListingEntry {
  std::string name;  // UTF-8, unconvertible sequences as U+FFFD
  bool is_dir = false;
  std::uint64_t size = 0;
  bool operator==(const ListingEntry&) const = default;
};

/// Directories first, then by the fully lower-cased name as UTF-8 bytes; equal keys keep their
/// order.
void sort_listing(std::vector<ListingEntry>& entries);

/// "512 B" below 1024 bytes, else one decimal in steps of 1024 up to TB: "1.5 KB", "1024.0 TB".
std::string size_text(std::uint64_t size);

/// "&", "<", ">" and the double quote as entities; the single quote stays.
std::string html_escape(std::string_view text);

/// A name as a link: A-Z a-z 0-9 - . _ ~ kept, every other byte as "%XX" (upper-case hex).
std::string href_escape(std::string_view name);

/// The whole page for `decoded_path` (the request's decoded path) and its sorted entries.
std::string listing_page(std::string_view decoded_path, const std::vector<ListingEntry>& entries);

}  // namespace vardune::serve
