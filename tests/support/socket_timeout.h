// Blocking reads and writes on a test's own socket that give up after a while, so that a broken
// test fails instead of hanging. The socket option takes a different type on each system.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <chrono>

namespace vardune::testing {

template <typename Socket>
void set_socket_timeouts(Socket& socket, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  const DWORD ms = static_cast<DWORD>(timeout.count());
  const char* value = reinterpret_cast<const char*>(&ms);
  const int size = sizeof ms;
#else
  const timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  const void* value = &tv;
  const socklen_t size = sizeof tv;
#endif
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, value, size);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, value, size);
}

}  // namespace vardune::testing
