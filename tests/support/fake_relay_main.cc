// build/fake_relay: the test relay from a shell, for trying the client by hand and for demos.
//   fake_relay [--port N] [--tls [--cert FILE --key FILE]] [--print-url] [--token T] [--whoami USER]
//              [--replace-on-resume] [--quiet]
// Prints where it listens, then one line per tunnel as it comes online; runs until killed.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "support/fake_relay.h"

namespace {

// Prints the flags to stderr; main calls it for --help (exit 0) and after an unknown argument
// (exit 2).
void usage() {
  std::fprintf(stderr,
               "usage: fake_relay [--port N] [--tls [--cert FILE --key FILE]] [--print-url] [--token T] [--whoami USER] "
               "[--replace-on-resume] [--quiet]\n"
               "  --port N             listen on 127.0.0.1:N (default: a free port)\n"
               "  --tls                serve wss with a self-signed certificate made at start\n"
               "  --cert F --key F     with --tls: serve this certificate (PEM) and key instead\n"
               "  --print-url          print only the server URL on the first line\n"
               "  --token T            owners must present device token T\n"
               "  --whoami USER        answer the API's /whoami as the account USER\n"
               "  --replace-on-resume  give a resumed tunnel a new id\n"
               "  --quiet              print nothing after the first line\n");
}

// Accepts only a whole decimal number up to 65535: "" and "80x" fail on the checks of `text` and
// `end`, "70000" on the range, and "0" passes, which leaves the relay to pick a free port.
bool parse_port(const char* text, std::uint16_t& port) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vardune::fake;
  FakeRelayOptions options;
  // Bulk transfers by hand would otherwise log every DATA and DATAGRAM frame, and nothing here
  // reads the log.
  options.log_data_frames = false;
  bool print_url = false;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A value flag is taken only when a value follows it; a trailing "--port" falls to the last
    // branch as an unknown argument.
    if (arg == "--port" && i + 1 < argc) {
      if (!parse_port(argv[++i], options.port)) {
        std::fprintf(stderr, "fake_relay: \"%s\" is not a port\n", argv[i]);
        return 2;
      }
    } else if (arg == "--tls") {
      options.tls = true;
    } else if ((arg == "--cert" || arg == "--key") && i + 1 < argc) {
      std::ifstream file(argv[++i], std::ios::binary);
      std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      // A read error other than end of file empties the text, so an unreadable, missing or empty
      // file all end with "cannot read" and exit 2.
      if (!file.good() && !file.eof()) pem.clear();
      if (pem.empty()) {
        std::fprintf(stderr, "fake_relay: cannot read \"%s\"\n", argv[i]);
        return 2;
      }
      (arg == "--cert" ? options.cert_pem : options.key_pem) = pem;
    } else if (arg == "--print-url") {
      print_url = true;
    } else if (arg == "--token" && i + 1 < argc) {
      options.token = argv[++i];
    } else if (arg == "--whoami" && i + 1 < argc) {
      // Built as JSON so the name is escaped, e.g. {"username":"ann"}.
      options.whoami = nlohmann::json{{"username", argv[++i]}}.dump();
    } else if (arg == "--replace-on-resume") {
      options.replace_on_resume = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "fake_relay: unknown argument \"%s\"\n", arg.c_str());
      usage();
      return 2;
    }
  }

  FakeRelay relay(options);
  if (print_url) {
    std::printf("%s\n", relay.url().c_str());
  } else {
    std::printf("fake relay listening on %s (websocket %s)\n", relay.url().c_str(), relay.ws_url().c_str());
  }
  // stdout may be a pipe and so block-buffered; flushing lets a reader get the URL line at once.
  std::fflush(stdout);

  boost::asio::io_context signals_io;
  boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  std::atomic<bool> done{false};
  // Only sets `done`; the main loop sees it within one 200 ms wait.
  signals.async_wait([&](const boost::system::error_code&, int) { done = true; });
  std::thread signal_thread([&] { signals_io.run(); });

  // The printed state is the resume token followed by the owner link, e.g. "abc3" while link 3
  // owns it and "abc0" once the owner is offline, so either change prints a new line.
  std::map<std::string, std::string> shown;  // tunnel id -> what was printed
  while (!done) {
    // Returns as soon as any tunnel's state differs from what was shown, or after 200 ms; its
    // result is ignored because the loop below rereads every tunnel.
    relay.wait_for_tunnel(
        [&](const TunnelView& t) {
          auto it = shown.find(t.id);
          return it == shown.end() || it->second != t.resume_token + std::to_string(t.owner_link);
        },
        std::chrono::milliseconds(200));
    for (const auto& t : relay.tunnels()) {
      std::string state = t.resume_token + std::to_string(t.owner_link);
      // A new id gets an empty entry here, and a state always ends in at least one digit, so a new
      // tunnel is never skipped.
      if (shown[t.id] == state) continue;
      shown[t.id] = state;
      // With --quiet the state is still recorded, so nothing piles up to print later.
      if (quiet) continue;
      if (t.owner_link != 0) {
        std::printf("tunnel %s online: %s -> %s (share code %s)\n", t.id.c_str(), t.url.c_str(), t.target.c_str(),
                    t.share_code.c_str());
      } else {
        std::printf("tunnel %s offline\n", t.id.c_str());
      }
      std::fflush(stdout);
    }
  }
  // Ends run() on the signal thread so that join returns.
  signals_io.stop();
  signal_thread.join();
  return 0;
}
