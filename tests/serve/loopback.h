// Small blocking helpers for tests that talk to a local server over loopback: one exchange of
// raw bytes that reads until the server closes (and, for the tests that serve files, the
// temporary folder).
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/temp_dir.h"

namespace vardune::testing {

/// Connects to 127.0.0.1:`port`, sends `request`, and returns everything read until the server
/// closes (or resets) the connection.
inline std::string exchange(unsigned short port, const std::string& request, bool shut_send = false) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  boost::system::error_code ec;
  asio::write(s, asio::buffer(request), ec);
  if (shut_send) s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string out;
  char buf[8192];
  for (;;) {
    const auto n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

/// True when a connection to 127.0.0.1:`port` is refused.
inline bool refused(unsigned short port) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  return ec == asio::error::connection_refused;
}

/// Resident memory of this process in KiB, or -1 where the system does not tell, and in an
/// AddressSanitizer build, whose shadow memory and quarantine of freed blocks say nothing about
/// what the code under test holds.
inline long resident_kib() {
#if defined(__SANITIZE_ADDRESS__)
  return -1;
#else
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
#endif
}

}  // namespace vardune::testing
