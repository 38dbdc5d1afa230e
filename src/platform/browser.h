// Opening a web page in the user's browser.
#pragma once

#include <string_view>

#include "base/result.h"

namespace vardune::platform {

/// True for the URLs we ever hand to a browser: "http://" and "https://" ones.
bool is_web_url(std::string_view url);

/// Opens `url` in the default browser. Refuses anything but http(s) URLs.
Status open_browser(std::string_view url);

}  // namespace vardune::platform
