// expect: fine
// The same condition in a coroutine that has a local variable, even one unrelated to the wait.
#include "example.h"

int hits = 0;

boost::asio::awaitable<bool> ready() { co_return true; }

boost::asio::awaitable<void> count_when_ready() {
  int step = 1;
  if (co_await ready()) hits += step;
}

boost::asio::awaitable<bool> body() {
  co_await count_when_ready();
  co_return hits == 1;
}

int main() { return run_to_end(body()); }
