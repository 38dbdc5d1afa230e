// expect: fine
// The same struct, named before the co_await.
#include <string>

#include "example.h"

struct Chunk {
  std::string data;
};

boost::asio::awaitable<bool> body() {
  Chunk chunk{std::string(32, 'x')};
  const std::size_t n = co_await data_size(std::move(chunk));
  co_return n == 32;
}

int main() { return run_to_end(body()); }
