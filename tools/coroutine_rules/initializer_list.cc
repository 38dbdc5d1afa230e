// expect: rejected
// A braced list that becomes a std::initializer_list, in the same expression as the co_await.
#include <string>
#include <vector>

#include "example.h"

boost::asio::awaitable<std::size_t> count(std::vector<std::string> words) { co_return words.size(); }

boost::asio::awaitable<bool> body() {
  const std::size_t n = co_await count(std::vector<std::string>{"one", "two"});
  co_return n == 2;
}

int main() { return run_to_end(body()); }
