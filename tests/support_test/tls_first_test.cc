// The test binary sets the process up as the program's main does: the TLS library before
// anything else. Its clean-up at exit then runs after the blocking pool's threads have ended,
// each freeing what the library kept for it (random generators, an error queue). Set up later,
// from the first pool thread that builds TLS settings, the library would clean up before those
// threads end, and the sanitizer build's leak check would report their share as lost.
#include "tls/tls.h"

namespace vardune {
namespace {

[[maybe_unused]] const bool kTlsFirst = [] {
  tls::init();
  return true;
}();

}  // namespace
}  // namespace vardune
