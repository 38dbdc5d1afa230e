/*
 * Queues unaccepted connections, up to eight, on a listener with minimal backlog until one gets no
 * answer within 300 ms; only then is the port marked silent.
 */
#include "support/silent_port.h"

#include <memory>

namespace vardune::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

SilentPort::SilentPort() : acceptor_(io_) {
  acceptor_.open(tcp::v4());
  acceptor_.bind({asio::ip::address_v4::loopback(), 0});
  acceptor_.listen(0);
  const tcp::endpoint at = acceptor_.local_endpoint();
  for (int i = 0; i < 8 && !silent_; ++i) {
    auto& socket = fillers_.emplace_back(io_);
    auto done = std::make_shared<bool>(false);
    socket.async_connect(at, [done](boost::system::error_code) { *done = true; });
    io_.run_for(std::chrono::milliseconds(300));
    // Each filler socket stays in fillers_ so its queued connection is kept, and the shared flag
    // outlives a connect that never completes.
    io_.restart();
    silent_ = !*done;
  }
}

}  // namespace vardune::testing
