#include "mux/tls_link.h"

#include <boost/asio/ssl/error.hpp>
#include <cstring>

#include "base/as_tuple.h"
#include "mux/write_now.h"

namespace vardune::mux {

namespace asio = boost::asio;
using Step = tls::RecordLayer::Step;

TlsLink::TlsLink(const asio::any_io_executor& executor, std::shared_ptr<asio::ssl::context> config)
    : socket_(executor), records_(std::move(config), *this) {}

asio::awaitable<boost::system::error_code> TlsLink::handshake() {
  boost::system::error_code ec;
  // Reads are tried at once and only wait when the socket has nothing (see wait_for_input).
  socket_.non_blocking(true, ec);
  if (ec) co_return ec;
  for (;;) {
    const Step step = records_.handshake();
    // A failed handshake still sends its alert, so that the server learns why.
    if (records_.has_output()) {
      if (auto sent = co_await send_output(); sent && step != Step::kFailed) co_return sent;
    }
    if (step == Step::kDone) co_return boost::system::error_code{};
    if (step == Step::kClosed) co_return asio::ssl::error::stream_truncated;
    if (step == Step::kFailed) co_return read_error_ ? ended_why() : records_.error();
    if (auto ended = co_await wait_for_input()) co_return ended;
  }
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> TlsLink::read_some(
    std::span<const asio::mutable_buffer> into) {
  for (;;) {
    std::size_t total = 0;
    Step step = Step::kDone;
    for (const auto& buffer : into) {
      std::size_t opened = 0;
      step = records_.open(static_cast<char*>(buffer.data()), buffer.size(), opened);
      total += opened;
      if (step != Step::kDone) break;
    }
    // Whatever the reader does next may take long (a stream's queue may be full): the buffer goes
    // back to the pool as soon as nothing in it is left.
    if (input_.empty()) input_ = Bytes();
    if (total > 0 || step == Step::kDone) co_return std::pair{boost::system::error_code{}, total};
    if (step == Step::kClosed) co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
    if (step == Step::kFailed) {
      // The server learns why (the library's alert), unless a write is under way: then the
      // writer's next call sends it, as every call after a failure does.
      if (!writing_ && records_.has_output()) {
        writing_ = true;
        (void)co_await send_output();
        writing_ = false;
      }
      co_return std::pair{read_error_ ? ended_why() : records_.error(), std::size_t{0}};
    }
    if (auto ended = co_await wait_for_input()) co_return std::pair{ended, std::size_t{0}};
  }
}

asio::awaitable<boost::system::error_code> TlsLink::write(std::vector<asio::const_buffer>& buffers, bool last) {
  // The reader is sending the alert of a broken session: nothing can follow it.
  if (writing_) co_return records_.error() ? records_.error() : asio::error::in_progress;
  writing_ = true;
  struct Done {
    bool& writing;
    ~Done() { writing = false; }
  } done{writing_};
  std::size_t sealed = 0;
  for (const auto& buffer : buffers) {
    if (records_.seal({static_cast<const char*>(buffer.data()), buffer.size()}) == Step::kFailed) {
      // What the session still has to say (the alert of a failed read) goes out before the end.
      if (records_.has_output()) (void)co_await send_output();
      co_return records_.error();
    }
    sealed += buffer.size();
    if (sealed >= kSendAt) {
      if (auto ec = co_await send_output()) co_return ec;
      sealed = 0;
    }
  }
  if (last) records_.close();
  co_return co_await send_output();
}

std::size_t TlsLink::read(char* into, std::size_t room, bool& ended) {
  if (input_.empty()) {
    if (read_error_) {
      ended = true;
      return 0;
    }
    // The last read left the socket empty: rather than ask it again now (almost always in vain),
    // wait until it says it has more.
    if (drained_) return 0;
    // The library asks for a record's header, then its body: it is served from a block that takes
    // whatever the socket has, many records at once.
    input_ = Bytes::with_room(Bytes::kBlockCapacity, 0);
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(input_.tail(), input_.tailroom()), ec);
    input_.commit(n);
    drained_ = n < Bytes::kBlockCapacity;
    if (n == 0) {
      input_ = Bytes();
      if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
      read_error_ = ec ? ec : asio::error::eof;
      ended = true;
      return 0;
    }
  }
  const std::size_t n = std::min(room, input_.size());
  std::memcpy(into, input_.data(), n);
  input_.drop_front(n);
  return n;
}

boost::system::error_code TlsLink::ended_why() const {
  // The end of the connection is a clean one only after the server's close_notify.
  if (read_error_ == asio::error::eof) return records_.peer_closed() ? read_error_ : asio::ssl::error::stream_truncated;
  return read_error_;
}

asio::awaitable<boost::system::error_code> TlsLink::wait_for_input() {
  if (read_error_) co_return ended_why();
  auto [waited] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
  drained_ = false;
  co_return waited;
}

asio::awaitable<TlsLink::Outcome> TlsLink::reading(TlsLink* link, std::vector<asio::mutable_buffer> into) {
  co_return co_await link->read_some(into);
}

asio::awaitable<TlsLink::Outcome> TlsLink::writing(TlsLink* link, std::vector<asio::const_buffer> from) {
  const std::size_t n = asio::buffer_size(from);
  const auto ec = co_await link->write(from, false);
  co_return Outcome{ec, ec ? 0 : n};
}

asio::awaitable<boost::system::error_code> TlsLink::send_output() {
  sending_ = records_.take_output();
  gather_.clear();
  for (const auto& block : sending_) gather_.push_back(asio::buffer(block.data(), block.size()));
  const auto ec = co_await write_now_or_wait(socket_, gather_);
  sending_.clear();
  co_return ec;
}

}  // namespace vardune::mux
