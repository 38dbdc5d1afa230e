// The local router of a tunnel with routes: an HTTP/1.1 server on 127.0.0.1 that sends each
// request to the target of the longest matching path prefix over a fresh connection (plain or
// TLS), streams bodies both ways, and joins the two connections after a protocol upgrade.
// Headers pass unchanged, Host included, in the letter case in which they arrived.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "router/route.h"
#include "serve/server.h"
#include "spec/spec.h"

namespace vardune::router {

/// The file servers of the folder routes, in the order started; dropping the list stops them.
using FolderServers = std::vector<serve::TaskGuard>;

struct Started {
  std::uint16_t port = 0;
  /// Dropping it stops the router and the file servers of its folder routes.
  serve::TaskGuard guard;
  /// The table the router runs with, for whoever wants to show or check it.
  std::vector<RouterRoute> routes;
};

/// Starts a file server for each folder route (one after another, each with a port of its own)
/// and then the router on 127.0.0.1 with a port the system picks. On any failure the servers
/// already started are stopped and the error is returned: "Cannot read directory {}" for a
/// folder, the system's error for a listener. `connect_timeout` bounds each connection attempt
/// to a target address; a target that takes longer is answered 502.
boost::asio::awaitable<Result<Started>> start(std::vector<spec::Route> routes,
                                             std::chrono::milliseconds connect_timeout = vardune::tcp::kConnectTimeout);

/// Accepts until aborted, one task per connection. Holds `folders` for its whole life.
boost::asio::awaitable<void> accept_task(boost::asio::ip::tcp::acceptor listener, FolderServers folders,
                                         std::shared_ptr<const Router> router);

/// Serves the requests of one visitor connection, one after another, until either side closes
/// or the connection is upgraded. Every failure of a target becomes a 502 answer; nothing is
/// reported.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router);

}  // namespace vardune::router
