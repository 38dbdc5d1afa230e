// A finished request as the dashboard's tests feed it: the status and path vary, the rest is fixed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "tunnel/events.h"

namespace vardune::tui::testing {

inline tunnel::TunnelEvent request_event(std::uint16_t status, std::string path = "/x") {
  tunnel::RequestLog log;
  log.method = "GET";
  log.path = std::move(path);
  log.status = status;
  log.duration = 7;
  log.ip = "198.51.100.7";
  return tunnel::TunnelEvent::Request{log};
}

}  // namespace vardune::tui::testing
