/*
 * Turns a relay server's base URL into its websocket URL by plain text edits, with no parsing or
 * checks.
 */
#include "mux/relay_url.h"

namespace vardune::mux {

namespace {

void replace_first(std::string& text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

std::string relay_ws_url(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  std::string url(server);
  replace_first(url, "https://", "wss://");
  replace_first(url, "http://", "ws://");
  return url + "/@vardune/ws";
}

}  // namespace vardune::mux
