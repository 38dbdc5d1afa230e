// The TLS copy reference: a pair of plain TLS proxies, what a relay connection over TLS is
// compared with when the relay's own TLS sets the pace. Visitors connect to the originator
// (plain), which copies over TLS to the terminator, which copies in plain text to the target.
// The terminator speaks TLS exactly as the test relay does (the async runtime's TLS stream on one
// thread), so a transfer through the pair shows what that side allows any TLS client; the
// originator is a copy loop over the same stream, running where the program under test runs.
// Each end of a direction is passed on as a TCP half-close (no close_notify: copies only).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "process_harness.h"

namespace vardune::bench {

struct CopySide;

/// The pair's relay-side end alone: takes TLS connections (a certificate made for the run) and
/// copies each in plain text to `target`, on a thread of its own beside the relay. In front of a
/// plain relay it makes the program's wss:// meet the same TLS that the pair's client meets, so
/// the two transfers through it compare like with like.
class TlsTerminator {
 public:
  explicit TlsTerminator(std::uint16_t target);
  ~TlsTerminator();
  TlsTerminator(const TlsTerminator&) = delete;
  TlsTerminator& operator=(const TlsTerminator&) = delete;

  std::uint16_t port() const;
  /// The server address and certificate that reach `target` through this terminator.
  RelayFront front() const;
  /// CPU seconds its thread has used so far.
  double cpu_s();

 private:
  std::unique_ptr<CopySide> side_;
  std::string cert_pem_;
};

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
  TlsTerminator terminator_;
  std::unique_ptr<CopySide> originator_;
};

}  // namespace vardune::bench
