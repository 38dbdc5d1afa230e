/*
 * Serves one canonical folder over loopback HTTP. start canonicalises the directory on the
 * blocking pool, binds a listener and spawns accept_task, which gives each socket its own
 * connection_task. handle_connection feeds socket bytes to a HeadReader until it stops reading.
 * answer then checks the method, percent-decodes the target and runs resolve on the blocking pool,
 * which opens the name through open_confined instead of judging the path text. The Resolved kind
 * picks the reply: 404, a 301 redirect, a streamed file, an HTML listing, or no reply at all on an
 * open error. Each reply ends with shutdown_send, and unread input is drained afterwards.
 */
#include "serve/server.h"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "base/as_tuple.h"
#include "base/unicode.h"
#include "serve/head.h"
#include "serve/io_executor.h"
#include "serve/listener.h"
#include "serve/listing.h"
#include "serve/path.h"

namespace vardune::serve {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::size_t kChunk = 8192;

// Built from a u8string so that std::filesystem reads the bytes as UTF-8 rather than in the native
// narrow encoding.
fs::path to_path(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string to_utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  std::string bytes(s.begin(), s.end());
  // Valid names pass through unchanged; other names are rebuilt from the code points
  // next_code_point yields.
  if (unicode::is_valid_utf8(bytes)) return bytes;
  std::string text;
  // The loop has no step of its own and relies on next_code_point moving pos forward.
  for (std::size_t pos = 0; pos < bytes.size();) unicode::append_utf8(text, unicode::next_code_point(bytes, pos));
  return text;
}

/// What a request names once the folder has been consulted.
struct Resolved {
  // kNotFound is the default, so every early return in resolve that sets nothing becomes a 404.
  enum class Kind { kNotFound, kRedirect, kFile, kListing, kUnreadable } kind = Kind::kNotFound;
  // Shared so that the blocking read closures in send_file can hold the entry across each await.
  std::shared_ptr<platform::ConfinedEntry> file;
  /// The name whose extension gives the Content-Type.
  std::string type_name;
  // Filled only for kListing; error is set only for kUnreadable.
  std::vector<ListingEntry> entries;
  std::optional<Error> error;
};

std::vector<ListingEntry> read_listing(const platform::ConfinedEntry& folder) {
  std::vector<ListingEntry> out;
  // Each entry by its own metadata: a link is never followed, so a link out of the folder tells
  // nothing about what it points at (its size is its own, the length of what it holds).
  for (auto& e : folder.list()) out.push_back({to_utf8(e.name), e.is_dir, e.size});
  sort_listing(out);
  return out;
}

// Runs on the blocking pool. decoded gives the segments to open, while the trailing-slash test
// looks at the undecoded raw target.
Resolved resolve(const fs::path& root, std::string_view decoded, std::string_view raw) {
  Resolved out;
  auto segments = path_segments(decoded);
  // A target that path_segments rejects is answered as not found, never as an error.
  if (!segments) return out;
  auto opened = platform::open_confined(root, *segments);
  if (!opened) {
    out.kind = Resolved::Kind::kUnreadable;
    out.error = std::move(opened).error();
    return out;
  }
  // The open succeeded but found nothing at that name, so the answer is 404.
  if (!*opened) return out;
  if ((*opened)->kind() == platform::ConfinedEntry::Kind::kFolder) {
    // A folder named without a trailing slash, such as "/docs", gets a 301; "/docs/" goes on to
    // the index or the listing. An empty raw target also redirects.
    if (raw.empty() || raw.back() != '/') {
      out.kind = Resolved::Kind::kRedirect;
      return out;
    }
    // An index.html that is a link out of the folder counts as no index.
    segments->push_back("index.html");
    // The index is opened from the root again, so it is confined like any other name. A missing
    // index, or one that is a folder, falls through to the listing.
    if (auto index = platform::open_confined(root, *segments);
        index && *index && (*index)->kind() == platform::ConfinedEntry::Kind::kFile) {
      out.kind = Resolved::Kind::kFile;
      out.file = std::make_shared<platform::ConfinedEntry>(std::move(**index));
      // Served as what it is named, also when it is a link to a file of another name.
      out.type_name = "index.html";
      return out;
    }
    out.kind = Resolved::Kind::kListing;
    out.entries = read_listing(**opened);
    return out;
  }
  out.kind = Resolved::Kind::kFile;
  // The name is read before the next line moves the entry out.
  out.type_name = to_utf8((*opened)->name());
  out.file = std::make_shared<platform::ConfinedEntry>(std::move(**opened));
  return out;
}

// Only the statuses that write_status is given get a phrase; the 301 is written literally in
// answer.
std::string_view reason(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Error";
  }
}

// The length is passed separately so that a HEAD reply can declare the body it leaves out.
std::string head_text(std::uint16_t status, std::string_view content_type, std::uint64_t length) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
  return head;
}

Status shutdown_send(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // not_connected counts as success: the peer has already gone.
  if (ec && ec != asio::error::not_connected) return Error::from_code(ec);
  return {};
}

/// Reads what the peer has already sent and we never looked at (a body, headers past the
/// limit): closing over unread bytes resets the connection, which can destroy the answer
/// before the peer has read it.
void discard_pending(tcp::socket& socket) {
  std::array<char, kChunk> buf;
  boost::system::error_code ec;
  // At most 128 reads of 8 KiB, so 1 MiB. The available() check before each read means read_some
  // finds data waiting.
  for (int i = 0; i < 128; ++i) {
    if (socket.available(ec) == 0 || ec) return;
    socket.read_some(asio::buffer(buf), ec);
    if (ec) return;
  }
}

asio::awaitable<Status> answer(tcp::socket& socket, const fs::path& root, const RequestLine& request) {
  // Any method other than GET and HEAD gets a 405 with its body, since head_only can only be true
  // for HEAD.
  if (request.method != "GET" && request.method != "HEAD") {
    co_return co_await write_status(socket, 405, kTextPlain, "Method Not Allowed", false);
  }
  const bool head_only = request.method == "HEAD";
  // Copied into an owned string because the lookup closure runs on another thread after this frame
  // suspends.
  const std::string raw(raw_path(request.target));
  std::string decoded = percent_decode(raw);
  auto look_up = [root, decoded, raw] { return resolve(root, decoded, raw); };
  auto resolved = co_await run_blocking(std::move(look_up));
  switch (resolved.kind) {
    case Resolved::Kind::kNotFound:
      co_return co_await write_status(socket, 404, kTextPlain, "Not Found", head_only);
    case Resolved::Kind::kRedirect: {
      // Written by hand, with no Content-Type and an empty body.
      const std::string bytes = "HTTP/1.1 301 Moved Permanently\r\nLocation: " + redirect_location(raw) +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
      if (ec) co_return Error::from_code(ec);
      co_return shutdown_send(socket);
    }
    case Resolved::Kind::kFile:
      co_return co_await send_file(socket, std::move(resolved.file), std::move(resolved.type_name), head_only);
    case Resolved::Kind::kUnreadable:
      // Found inside but not to be opened: the connection ends without an answer.
      co_return std::move(*resolved.error);
    case Resolved::Kind::kListing:
      co_return co_await write_status(socket, 200, "text/html; charset=utf-8",
                                      listing_page(decoded, resolved.entries), head_only);
  }
  // Reached only if kind holds a value outside the enum.
  co_return Status{};
}

asio::awaitable<void> connection_task(tcp::socket socket, fs::path root) {
  // Errors are returned as values and exceptions are caught, so nothing from one connection
  // reaches the accept loop.
  try {
    (void)co_await handle_connection(std::move(socket), std::move(root));
  } catch (...) {
    // Nothing about a visitor's connection is ever reported.
  }
}

}  // namespace

asio::awaitable<Result<Started>> start(std::string dir) {
  // Named first: a capturing closure in the co_await's expression is destroyed twice (docs/coroutines.md).
  auto canonicalise = [dir]() -> Result<fs::path> {
    std::error_code ec;
    auto canon = fs::canonical(to_path(dir), ec);
    // The error keeps the directory exactly as the user gave it.
    if (ec) return Error::from_code(ec).context("Cannot read directory " + dir);
    return canon;
  };
  auto root = co_await run_blocking(std::move(canonicalise));
  if (!root) co_return std::move(root).error();

  const auto ex = io_executor(co_await asio::this_coro::executor);
  auto listener = bind_loopback(ex);
  if (!listener) co_return std::move(listener).error();
  // Dropping the TaskGuard in Started is what stops accepting.
  Task task = spawn(ex, accept_task(std::move(listener->acceptor), std::move(*root)));
  co_return Started{listener->port, TaskGuard(std::move(task))};
}

asio::awaitable<void> accept_task(tcp::acceptor listener, fs::path root) {
  return accept_each(std::move(listener),
                     [root = std::move(root)](tcp::socket socket) { return connection_task(std::move(socket), root); });
}

asio::awaitable<Status> handle_connection(tcp::socket socket, fs::path root) {
  HeadReader head;
  std::array<char, kChunk> buf;
  // On EOF, finish lets the HeadReader settle a partial head. Any other read error ends the
  // connection without a reply.
  while (head.state() == HeadReader::State::kReading) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
    if (ec == asio::error::eof) {
      head.finish();
    } else if (ec) {
      co_return Error::from_code(ec);
    } else {
      head.feed({buf.data(), n});
    }
  }
  // kClose means the head was refused, and no reply is written.
  if (head.state() == HeadReader::State::kClose) co_return Error("The request head is not acceptable");
  auto status = co_await answer(socket, root, head.request());
  // Runs whatever answer returned, so that closing the socket does not discard the reply along
  // with the unread bytes.
  discard_pending(socket);
  co_return status;
}

asio::awaitable<Status> write_status(tcp::socket& socket, std::uint16_t status, std::string_view content_type,
                                     std::string body, bool head_only) {
  std::string bytes = head_text(status, content_type, body.size());
  if (!head_only) bytes += body;
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  if (ec) co_return Error::from_code(ec);
  co_return shutdown_send(socket);
}

asio::awaitable<Status> send_file(tcp::socket& socket, std::shared_ptr<platform::ConfinedEntry> file,
                                  std::string type_name, bool head_only) {
  // Content-Length comes from size(), taken before any read. The loop then sends whatever read
  // returns until it returns 0.
  const std::string head = head_text(200, content_type(type_name), file->size());
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple); ec) {
    co_return Error::from_code(ec);
  }
  if (!head_only) {
    // Shared with each blocking read closure so the buffer outlives the await.
    auto buf = std::make_shared<std::vector<char>>(kChunk);
    for (;;) {
      auto read = [file, buf] { return file->read(*buf); };
      auto got = co_await run_blocking(std::move(read));
      if (!got) co_return std::move(got).error();
      if (*got == 0) break;
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(buf->data(), *got), kTuple);
      if (ec) co_return Error::from_code(ec);
    }
  }
  co_return shutdown_send(socket);
}

}  // namespace vardune::serve
