// build/openssl_leak: the sanitizer build's check that its leak check sees what the TLS library
// hands to vardune (scripts/sanitize.sh runs it). Set up as the program and the test binaries
// are (the library first), it builds a client configuration on the blocking pool, as a relay
// connection does: the library's per-thread state on that pool thread must not be reported.
// With `session` or `context` it then loses one object of the library, as a fault of vardune
// would, and the leak check must report it.
//   openssl_leak [session|context]
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <future>
#include <string>

#include "base/task.h"
#include "tls/tls.h"

int main(int argc, char** argv) {
  vardune::tls::init();
  const std::string lose = argc > 1 ? argv[1] : "";
  if (!lose.empty() && lose != "session" && lose != "context") {
    std::fprintf(stderr, "usage: openssl_leak [session|context]\n");
    return 2;
  }
  std::promise<bool> built;
  boost::asio::post(vardune::blocking_pool(), [&built] { built.set_value(bool(vardune::tls::client_config(true))); });
  if (!built.get_future().get()) {
    std::fprintf(stderr, "the client configuration could not be built\n");
    return 2;
  }
  const void* lost = nullptr;
  if (lose == "session") lost = SSL_SESSION_new();
  if (lose == "context") lost = SSL_CTX_new(TLS_client_method());
  return !lose.empty() && !lost ? 2 : 0;
}
