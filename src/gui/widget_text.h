// Texts that the desktop's widgets show and that need no toolkit: ages and host names.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vardune::gui {

/// How long ago `since` was, in the coarsest whole unit: "just now" up to 4 s, then "{n}s ago",
/// "{n}m ago", "{n}h ago" and "{n}d ago", truncated. An instant in the future is "just now".
std::string relative_time(std::chrono::steady_clock::time_point since,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// The host part of a URL: what follows the first "://" (all of it without one), cut before the
/// first "/". A port stays part of the host.
std::string display_host(std::string_view url);

}  // namespace vardune::gui
