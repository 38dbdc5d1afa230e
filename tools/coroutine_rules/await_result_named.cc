// expect: fine
// The usual way out: the result named first, the condition tests the name.
#include "example.h"

int hits = 0;

boost::asio::awaitable<bool> ready() { co_return true; }

boost::asio::awaitable<void> count_when_ready() {
  const bool is_ready = co_await ready();
  if (is_ready) ++hits;
}

boost::asio::awaitable<bool> body() {
  co_await count_when_ready();
  co_return hits == 1;
}

int main() { return run_to_end(body()); }
