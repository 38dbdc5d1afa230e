/*
 * Serves a relay connection over TLS: the server-side TLS handshake runs first, and a failure is
 * logged as a rejection and ends the connection; otherwise the encrypted stream goes to the same
 * upgrade step as plain connections.
 */
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/relay_upgrade.h"

namespace vardune::fake {

namespace ssl = asio::ssl;

asio::awaitable<void> FakeRelay::Impl::serve_tls(tcp::socket socket, int link_id, std::string peer) {
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *ssl);
  boost::system::error_code hec;
  {
    // The entry lives only inside this block, so it is destroyed when the handshake ends and
    // before the result is logged or the upgrade starts.
    upgrade_detail::HandshakeEntry entry(handshaking, link_id, beast::get_lowest_layer(ws).socket());
    auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
    hec = tls_ec;
  }
  if (hec) {
    log.add({RelayEvent::Kind::kRejected, link_id, "TLS handshake failed: " + hec.message()});
    co_return;
  }
  co_await upgrade(std::move(ws), link_id, std::move(peer));
}

}  // namespace vardune::fake
