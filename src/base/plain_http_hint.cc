/*
 * Builds the advice shown when a TLS server answered in plain text.
 */
#include "base/plain_http_hint.h"

namespace vardune {

std::string plain_http_hint(std::string_view url) {
  for (std::string_view scheme : {"https://", "wss://"}) {
    if (url.starts_with(scheme)) {
      url.remove_prefix(scheme.size());
      break;
    }
  }
  constexpr std::string_view kRelayPath = "/@vardune/ws";
  if (url.ends_with(kRelayPath)) url.remove_suffix(kRelayPath.size());
  return "The server may speak plain http: try http://" + std::string(url);
}

}  // namespace vardune
