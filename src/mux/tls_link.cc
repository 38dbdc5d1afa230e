#include "mux/tls_link.h"

#include <boost/asio/ssl/error.hpp>
#include <cstring>

#include "base/as_tuple.h"
#include "mux/write_now.h"

namespace vardune::mux {

namespace asio = boost::asio;
using Step = tls::RecordLayer::Step;

TlsLink::TlsLink(const asio::any_io_executor& executor, std::shared_ptr<asio::ssl::context> config)
    : socket_(executor),
      records_(std::move(config), *this),
      writing_changed_(executor, asio::steady_timer::time_point::max()) {}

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
    if (step == Step::kWantToSend) continue;  // sent above
    if (step == Step::kClosed) co_return asio::ssl::error::stream_truncated;
    if (step == Step::kFailed) co_return read_error_ ? ended_why() : records_.error();
    if (auto ended = co_await wait_for_input()) co_return ended;
  }
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> TlsLink::read_some(
    std::span<const asio::mutable_buffer> into) {
  using Outcome = std::pair<boost::system::error_code, std::size_t>;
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
    // The server learns at once what the library answered while reading, the alert of a broken
    // session included.
    (void)co_await send_what_reading_left();
    if (total > 0) co_return Outcome{boost::system::error_code{}, total};
    // How the session ended says more than a write that failed after it.
    if (step == Step::kClosed) co_return Outcome{asio::error::eof, 0};
    if (step == Step::kFailed) co_return Outcome{read_error_ ? ended_why() : records_.error(), 0};
    // A connection that takes no more of our bytes is of no more use for reading either.
    if (send_error_) co_return Outcome{send_error_, 0};
    if (step == Step::kDone) co_return Outcome{boost::system::error_code{}, 0};
    if (step == Step::kWantToSend) {
      // A write is under way and has the answers to take along: nothing more is read until it has.
      while (writing_ && records_.output_size() > tls::RecordLayer::kHeldOutput && socket_.is_open()) {
        co_await wait_for_writing();
      }
      if (!socket_.is_open()) co_return Outcome{asio::error::operation_aborted, 0};
      continue;
    }
    if (auto ended = co_await wait_for_input()) co_return Outcome{ended, 0};
  }
}

asio::awaitable<boost::system::error_code> TlsLink::write(std::vector<asio::const_buffer>& buffers, bool last) {
  // The reader is sending what the library answered while reading.
  while (writing_) co_await wait_for_writing();
  if (send_error_) co_return send_error_;
  writing_ = true;
  struct Done {
    TlsLink& link;
    ~Done() {
      link.writing_ = false;
      link.writing_changed_.cancel();
    }
  } done{*this};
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
  // What the reader left while this write waited for room goes along, so that none of it waits
  // for the next write.
  do {
    if (auto ec = co_await send_output()) co_return ec;
  } while (records_.has_output());
  co_return boost::system::error_code{};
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
  if (send_error_) co_return send_error_;
  sending_ = records_.take_output();
  // A reader that waits for the output to be taken may go on.
  writing_changed_.cancel();
  gather_.clear();
  for (const auto& block : sending_) gather_.push_back(asio::buffer(block.data(), block.size()));
  const auto ec = co_await write_now_or_wait(socket_, gather_, &watch_);
  sending_.clear();
  if (ec && !send_error_) send_error_ = ec;
  co_return ec;
}

asio::awaitable<boost::system::error_code> TlsLink::send_what_reading_left() {
  if (writing_ || !records_.has_output()) co_return boost::system::error_code{};
  writing_ = true;
  const auto ec = co_await send_output();
  writing_ = false;
  writing_changed_.cancel();
  co_return ec;
}

asio::awaitable<void> TlsLink::wait_for_writing() {
  (void)co_await writing_changed_.async_wait(kTuple);
}

}  // namespace vardune::mux
