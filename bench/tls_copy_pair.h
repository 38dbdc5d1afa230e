// The TLS copy reference: a pair of plain TLS proxies, what a relay connection over TLS is
// compared with when the relay's own TLS sets the pace. Visitors connect to the originator
// (plain), which copies over TLS to the terminator, which copies in plain text to the target.
// The terminator speaks TLS exactly as the test relay does (the async runtime's TLS stream on one
// thread), so a transfer through the pair shows what that side allows any TLS client; the
// originator is a copy loop over the same stream, running where the program under test runs.
// Each end of a direction is passed on as a TCP half-close (no close_notify: copies only).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <thread>

namespace vardune::bench {

class TlsCopyPair {
 public:
  explicit TlsCopyPair(std::uint16_t target);
  ~TlsCopyPair();
  TlsCopyPair(const TlsCopyPair&) = delete;
  TlsCopyPair& operator=(const TlsCopyPair&) = delete;

  /// Where visitors connect (plain).
  std::uint16_t port() const;
  /// CPU seconds each side's thread has used so far.
  double originator_cpu_s();
  double terminator_cpu_s();

 private:
  struct Side;
  std::unique_ptr<Side> terminator_;
  std::unique_ptr<Side> originator_;
};

}  // namespace vardune::bench
