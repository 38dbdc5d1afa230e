// expect: broken
// A co_await in an if condition, in a coroutine with no local variable of its own.
#include "example.h"

int hits = 0;

boost::asio::awaitable<bool> ready() { co_return true; }

boost::asio::awaitable<void> count_when_ready() {
  if (co_await ready()) ++hits;
}

boost::asio::awaitable<bool> body() {
  co_await count_when_ready();
  co_return hits == 1;
}

int main() { return run_to_end(body()); }
