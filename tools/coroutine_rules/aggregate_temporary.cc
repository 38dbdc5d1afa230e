// expect: broken
// A struct without a constructor whose member is non-trivial, built as a braced temporary in the
// same expression as the co_await.
#include <string>

#include "example.h"

struct Chunk {
  std::string data;
};

boost::asio::awaitable<bool> body() {
  const std::size_t n = co_await data_size(Chunk{std::string(32, 'x')});
  co_return n == 32;
}

int main() { return run_to_end(body()); }
