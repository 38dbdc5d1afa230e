// expect: fine
// A temporary of a class with a constructor in the same expression as the co_await.
#include <string>
#include <utility>

#include "example.h"

struct Chunk {
  explicit Chunk(std::string d) : data(std::move(d)) {}
  std::string data;
};

boost::asio::awaitable<bool> body() {
  const std::size_t n = co_await data_size(Chunk{std::string(32, 'x')});
  co_return n == 32;
}

int main() { return run_to_end(body()); }
