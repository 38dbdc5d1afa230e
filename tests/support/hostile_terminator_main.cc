// build/hostile_terminator: a TLS terminator in front of the test relay that slips one record the
// TLS library must refuse into the relay's bytes, or floods a client with key update requests
// while it stops reading, for trying a client by hand.
//   hostile_terminator RELAY_PORT CERT_FILE [--after BYTES] [--record N] [--flood-after BYTES]
// Writes its certificate to CERT_FILE (for SSL_CERT_FILE), prints its port, then, once the
// record went out and that connection's client side ended, how the client ended it (its alert).
// Without --after nothing is slipped in. N numbers the refused records from 1: content over 2^14
// bytes (the default), a handshake message in pieces around a data record, an empty handshake
// record, a bad tag. With --flood-after, once that many of the relay's bytes went out, the
// connection they went out on is no longer read and gets key update requests, each under a fresh
// key, with a websocket ping message after every thousand, until the client ends it; the number
// sent and how it ended are printed then. Runs until killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/hostile_terminator.h"

int main(int argc, char** argv) {
  using namespace vardune::fake;
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: hostile_terminator RELAY_PORT CERT_FILE [--after BYTES] [--record N] [--flood-after BYTES]\n");
    return 2;
  }
  const auto relay_port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  std::optional<std::size_t> after;
  std::optional<std::size_t> flood_after;
  std::size_t record = 1;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--after") after = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--record") record = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--flood-after") flood_after = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (record < 1 || record > refused_records().size()) {
    std::fprintf(stderr, "hostile_terminator: --record takes 1 to %zu\n", refused_records().size());
    return 2;
  }
  HostileTerminator front(relay_port);
  std::ofstream(argv[2]) << front.cert_pem();
  std::printf("%u\n", static_cast<unsigned>(front.port()));
  std::fflush(stdout);
  if (flood_after) {
    front.flood(*flood_after);
    for (;;) {
      if (auto end = front.flood_end(std::chrono::hours(1))) {
        std::printf("key update requests went out after %zu bytes: %llu of them; the flood ended: %s\n", *flood_after,
                    static_cast<unsigned long long>(front.flooded()), end->c_str());
        std::fflush(stdout);
        break;
      }
    }
  }
  if (after) {
    const RefusedRecord& refused = refused_records()[record - 1];
    front.inject(*after, refused.seal);
    for (;;) {
      if (auto end = front.injected_end(std::chrono::hours(1))) {
        std::printf("%s went out after %zu bytes; the client ended that connection: %s\n", refused.name, *after,
                    end->empty() ? "(no error)" : end->c_str());
        std::fflush(stdout);
        break;
      }
    }
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
