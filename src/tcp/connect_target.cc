/*
 * Resolves a TargetAddr into endpoints and connects to the first one that answers. An IP literal
 * is used as it is, and any other host goes to the system resolver. Each endpoint is tried in
 * turn, raced against its own timer; the first socket that connects is returned with Nagle's
 * algorithm off. If every endpoint fails, the error of the last attempt is returned, and a
 * cancellation ends all further attempts at once.
 */
#include "tcp/connect_target.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vardune::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve_target(const spec::TargetAddr& target) {
  boost::system::error_code ec;
  // TargetAddr holds IPv6 literals without brackets, so "::1" parses here and skips the resolver.
  const auto literal = asio::ip::make_address(target.host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, target.port)};

  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto resolved = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                  asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(resolved)) co_return Error::from_code(std::get<0>(resolved));
  std::vector<tcp::endpoint> addresses;
  for (const auto& entry : std::get<1>(resolved)) addresses.push_back(entry.endpoint());
  if (addresses.empty()) co_return Error("Could not resolve " + target.host);
  co_return addresses;
}

asio::awaitable<Result<tcp::socket>> connect_target(std::span<const tcp::endpoint> addresses,
                                                    std::chrono::milliseconds per_address) {
  auto executor = co_await asio::this_coro::executor;
  // This message is returned only for an empty endpoint list; otherwise each failed attempt
  // overwrites it.
  Error pending("no address to connect to");
  for (const auto& address : addresses) {
    tcp::socket socket(executor);
    asio::steady_timer deadline(executor, per_address);
    // The `||` operator cancels whichever operation loses. Index 0 of the outcome is the connect
    // result, and index 1 is the timer result.
    auto outcome = co_await (socket.async_connect(address, asio::as_tuple(asio::use_awaitable)) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
      // The deadline ended by a cancellation, not by time: so did this whole attempt.
      if (auto [cancelled] = std::get<1>(outcome); cancelled) co_return Error::from_code(cancelled);
      pending = Error("connect timed out");
      continue;  // `socket` closes with this iteration
    }
    if (auto [err] = std::get<0>(outcome); err) {
      // An aborted connect means the whole operation was cancelled, so the remaining endpoints are
      // not tried.
      if (err == asio::error::operation_aborted) co_return Error::from_code(err);
      pending = Error::from_code(err);
      continue;
    }
    boost::system::error_code ignored;
    // A failure to set TCP_NODELAY is ignored, and the connected socket is still returned.
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
  }
  co_return pending;
}

}  // namespace vardune::tcp
