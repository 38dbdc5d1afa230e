// expect: fine
// The same closure, named before the co_await.
#include <functional>
#include <string>

#include "example.h"

boost::asio::awaitable<std::size_t> call(std::function<std::size_t()> work) { co_return work(); }

boost::asio::awaitable<bool> body() {
  std::string text(32, 'x');
  auto work = [text] { return text.size(); };
  const std::size_t n = co_await call(std::move(work));
  co_return n == 32;
}

int main() { return run_to_end(body()); }
