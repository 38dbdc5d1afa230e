/*
 * Wraps an accepted TCP socket in an unencrypted WebSocket stream and passes it to the shared
 * upgrade step.
 */
#include "support/relay_upgrade.h"

namespace vardune::fake {

asio::awaitable<void> FakeRelay::Impl::serve_plain(tcp::socket socket, int link_id, std::string peer) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  co_await upgrade(std::move(ws), link_id, std::move(peer));
}

}  // namespace vardune::fake
