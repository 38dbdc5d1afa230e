#include "serve/listener.h"

namespace vardune::serve {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<Listener> bind_loopback(const asio::any_io_executor& ex) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::from_code(ec);
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return Error::from_code(ec);
  return Listener{std::move(acceptor), local.port()};
}

}  // namespace vardune::serve
