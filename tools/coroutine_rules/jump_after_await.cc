// expect: fine
// break and continue after a co_await, out of a block with non-trivial locals.
#include <optional>
#include <string>

#include "example.h"

boost::asio::awaitable<std::optional<std::string>> next(int i) {
  if (i == 3) co_return std::nullopt;
  co_return std::string(32, 'a' + i);
}

boost::asio::awaitable<bool> body() {
  std::size_t total = 0;
  for (int i = 0;; ++i) {
    std::string kept(32, 'k');
    std::optional<std::string> item = co_await next(i);
    if (!item) break;
    if (i == 1) continue;
    total += item->size() + kept.size();
  }
  co_return total == 128;
}

int main() { return run_to_end(body()); }
