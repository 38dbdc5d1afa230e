// The folder server: a small HTTP/1.1 server on 127.0.0.1 that answers GET and HEAD with the
// files of one folder, a listing for a directory without index.html, and nothing from outside
// the folder. One request per connection; every answer closes it. It only reads the folder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/task.h"
#include "platform/confined.h"

namespace vardune::serve {

/// Owns a server's accept task: dropping it stops accepting and closes the listener.
/// Connections already accepted finish on their own.
using TaskGuard = ScopedTask;

struct Started {
  std::uint16_t port = 0;
  TaskGuard guard;
};

/// Serves `dir` (UTF-8, as the user gave it) on 127.0.0.1 with a port the system picks; returns
/// at once. Fails with "Cannot read directory {dir}" (cause: the system's error) when the folder
/// cannot be resolved, or with the system's error when the listener cannot be set up.
boost::asio::awaitable<Result<Started>> start(std::string dir);

/// Accepts until aborted; each connection runs in a task of its own. `root` is canonical.
boost::asio::awaitable<void> accept_task(boost::asio::ip::tcp::acceptor listener, std::filesystem::path root);

/// Reads one request head and writes one answer. Returns the first read, file or write error.
/// What a request names is opened inside `root` and checked there, never checked by its path
/// and opened after: a name swapped for a link out meanwhile cannot let a file outside through.
boost::asio::awaitable<Status> handle_connection(boost::asio::ip::tcp::socket socket, std::filesystem::path root);

/// A complete answer with "Connection: close", then the sending direction shut down. The
/// Content-Length is the body's, also when `head_only` leaves the body out.
boost::asio::awaitable<Status> write_status(boost::asio::ip::tcp::socket& socket, std::uint16_t status,
                                            std::string_view content_type, std::string body, bool head_only);

/// An opened file as a 200 answer, with the Content-Type of the name `type_name`, streamed in
/// 8 KiB pieces read on the blocking pool.
boost::asio::awaitable<Status> send_file(boost::asio::ip::tcp::socket& socket,
                                         std::shared_ptr<platform::ConfinedEntry> file, std::string type_name,
                                         bool head_only);

}  // namespace vardune::serve
