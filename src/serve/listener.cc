/*
 * Opens the loopback listening socket and runs its accept loop: bind_loopback returns an acceptor
 * that is already listening, together with the port the system chose, and accept_each takes that
 * acceptor by value and spawns `serve_one` as a separate task for each accepted socket, on the
 * acceptor's executor.
 */
#include "serve/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task.h"

namespace vardune::serve {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<Listener> bind_loopback(const asio::any_io_executor& ex) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Each step runs only when the one before it succeeded, so `ec` ends up holding the first
  // failure.
  if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::from_code(ec);
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return Error::from_code(ec);
  return Listener{std::move(acceptor), local.port()};
}

asio::awaitable<void> accept_each(tcp::acceptor listener,
                                  std::function<asio::awaitable<void>(tcp::socket)> serve_one) {
  const auto ex = listener.get_executor();
  for (;;) {
    tcp::socket socket(ex);
    auto [ec] = co_await listener.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    spawn(ex, serve_one(std::move(socket)));
  }
}

}  // namespace vardune::serve
