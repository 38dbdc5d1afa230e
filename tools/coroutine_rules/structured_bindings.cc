// expect: fine
// Structured bindings of non-trivial values in a coroutine: of a co_await's result and of a
// plain call's, held across later co_awaits; and of a tuple of an error code and a result.
#include <string>
#include <tuple>
#include <utility>

#include "example.h"

boost::asio::awaitable<std::pair<std::string, std::string>> halves() {
  co_return std::pair{std::string(32, 'a'), std::string(32, 'b')};
}

std::tuple<std::string, std::string> plain_halves() { return {std::string(32, 'c'), std::string(32, 'd')}; }

boost::asio::awaitable<bool> body() {
  auto [first, second] = co_await halves();
  auto [third, fourth] = plain_halves();
  co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::resolver resolver(co_await boost::asio::this_coro::executor);
  auto [ec, found] = co_await resolver.async_resolve("127.0.0.1", "80", boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return first.size() + second.size() + third.size() + fourth.size() == 128 && !ec && found.size() == 1;
}

int main() { return run_to_end(body()); }
