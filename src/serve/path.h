// From a request target to the parts of the served folder that it names. The path is decoded
// before it is checked, so an escaped "..", "\" or NUL is refused like a literal one; the final
// check that the file lies inside the folder is made on its canonical path by the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardune::serve {

/// The target up to its first "?": the query is dropped.
std::string_view raw_path(std::string_view target);

/// "%XX" (two hex digits, either case) becomes that byte; everything else, "+" and a stray "%"
/// included, is kept. Bytes that are not UTF-8 come out as U+FFFD.
std::string percent_decode(std::string_view raw);

/// The folder components that a decoded path names, in order: empty and "." segments are
/// skipped. Nothing when a segment is ".." or holds a backslash or a NUL: such a request is
/// answered 404.
std::optional<std::vector<std::string>> path_segments(std::string_view decoded);

/// Where a directory asked for without its trailing "/" is redirected: the raw path (escapes
/// kept) and "/". Never begins with "//", which a browser would read as another host.
std::string redirect_location(std::string_view raw);

/// The Content-Type for a file name, from its extension (ASCII case ignored);
/// "application/octet-stream" when there is none or it is unknown.
std::string_view content_type(std::string_view file_name);

}  // namespace vardune::serve
