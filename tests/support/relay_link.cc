/*
 * Runs the fake relay's side of each websocket: a Link reads messages in one coroutine and writes
 * its out_ queue in another, turning binary frames into events on per-stream Pipes and text into
 * handler calls. Senders never touch the transport; they append to out_ and wake write_loop, so
 * messages leave in the order queued. Flow control is per Pipe: send_data and send_data_frame
 * spend the client's window and wait on window_changed when it runs short, while consumed returns
 * credit for bytes passed on. go_down tears a link down once, resetting every pipe and waking
 * every waiter.
 */
#include "support/relay_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vardune::fake {

namespace {
// Credit is held back until this much has been consumed, so the client gets few WINDOW frames.
constexpr std::uint64_t kCreditStep = 256 * 1024;
}

// as_tuple takes the cancellation error that notify causes, so a wake returns normally instead of
// throwing.
asio::awaitable<void> Signal::wait() {
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Silence::pass() {
  while (on) co_await changed.wait();
}

Pipe::Pipe(std::shared_ptr<Link> owner, std::uint32_t stream, OpenPayload open, asio::any_io_executor ex)
    : link(owner), id(stream), meta(std::move(open)), window_changed(ex), inbox_changed(ex) {}

// Example: 150000 bytes go as chunks of 65536, 65536 and 18928, each waiting until the window
// holds it whole, so a chunk is never split.
asio::awaitable<bool> send_data(std::shared_ptr<Pipe> pipe, std::string bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t n = std::min(kMaxDataChunk, bytes.size() - offset);
    std::shared_ptr<Link> link;
    for (;;) {
      link = pipe->link.lock();
      if (pipe->reset || pipe->fin_sent || !link || link->down()) co_return false;
      if (pipe->window >= static_cast<std::int64_t>(n)) break;
      // The strong reference is dropped before waiting so a waiting sender does not keep a Link
      // alive.
      link.reset();
      co_await pipe->window_changed.wait();
    }
    pipe->window -= static_cast<std::int64_t>(n);
    link->send_frame(encode_frame(FrameType::kData, pipe->id, std::string_view(bytes).substr(offset, n)));
    offset += n;
  }
  co_return true;
}

// The payload is already in place after kFrameHeader bytes, so only the header is written; frame
// must hold at least kFrameHeader bytes.
asio::awaitable<bool> send_data_frame(std::shared_ptr<Pipe> pipe, std::string frame) {
  const auto n = static_cast<std::int64_t>(frame.size() - kFrameHeader);
  std::shared_ptr<Link> link;
  for (;;) {
    link = pipe->link.lock();
    if (pipe->reset || pipe->fin_sent || !link || link->down()) co_return false;
    if (pipe->window >= n) break;
    link.reset();
    co_await pipe->window_changed.wait();
  }
  pipe->window -= n;
  put_header(frame, FrameType::kData, pipe->id);
  link->send_frame(std::move(frame));
  co_return true;
}

// Only the first CLOSE is sent, and none after a reset. The pipe leaves the table only once both
// directions ended; otherwise next_event forgets it when it reads the client's kFin.
void send_close(Pipe& pipe) {
  if (pipe.reset || pipe.fin_sent) return;
  pipe.fin_sent = true;
  if (auto link = pipe.link.lock(); link && !link->down()) {
    link->send_frame(encode_frame(FrameType::kClose, pipe.id));
    if (pipe.fin_received) link->forget(pipe);
  }
  pipe.inbox_changed.notify();  // a reader waiting for the end learns it is done
}

// The stream leaves the table at once; the local kReset and both wakes stop a reader in next_event
// and a sender waiting for window.
void send_reset(Pipe& pipe) {
  if (pipe.reset) return;
  pipe.reset = true;
  if (auto link = pipe.link.lock(); link && !link->down()) {
    link->send_frame(encode_frame(FrameType::kReset, pipe.id));
    link->forget(pipe);
  }
  pipe.inbox.push_back({StreamEvent::Kind::kReset, {}});
  pipe.inbox_changed.notify();
  pipe.window_changed.notify();
}

// Datagrams spend no window and may still go after CLOSE; only a reset or a gone link stops them.
bool send_datagram(Pipe& pipe, std::string_view bytes) {
  auto link = pipe.link.lock();
  if (pipe.reset || !link || link->down()) return false;
  link->send_frame(encode_frame(FrameType::kDatagram, pipe.id, bytes));
  return true;
}

// Queued events come out before any reset check, so data that arrived before a RESET is still
// read; kDone comes only with an empty inbox and FIN both ways.
asio::awaitable<StreamEvent> next_event(std::shared_ptr<Pipe> pipe) {
  for (;;) {
    if (!pipe->inbox.empty()) {
      StreamEvent event = std::move(pipe->inbox.front());
      pipe->inbox.pop_front();
      if (event.kind == StreamEvent::Kind::kFin && !pipe->fin_received) {
        pipe->fin_received = true;
        // The client's FIN read after ours was sent finishes the stream, so it leaves the table.
        if (auto link = pipe->link.lock(); link && pipe->fin_sent) link->forget(*pipe);
      }
      co_return event;
    }
    auto link = pipe->link.lock();
    if (pipe->reset || !link || link->down()) co_return StreamEvent{StreamEvent::Kind::kReset, {}};
    if (pipe->fin_sent && pipe->fin_received) co_return StreamEvent{StreamEvent::Kind::kDone, {}};
    link.reset();
    co_await pipe->inbox_changed.wait();
  }
}

// Example: consuming 100 KiB then 200 KiB brings unacked to 300 KiB, past 256 KiB, so one WINDOW
// of 307200 goes out and unacked returns to 0; uncredited drops by as much, but not below zero.
void consumed(Pipe& pipe, std::size_t n) {
  pipe.unacked += n;
  if (pipe.unacked < kCreditStep || pipe.reset) return;
  if (auto link = pipe.link.lock(); link && !link->down()) {
    link->send_frame(encode_window(pipe.id, static_cast<std::uint32_t>(pipe.unacked)));
  }
  pipe.uncredited -= std::min(pipe.uncredited, pipe.unacked);
  pipe.unacked = 0;
}

Link::Link(int id, std::unique_ptr<Transport> transport, LinkHandler& handler, Silence& silence,
           RelayLog& log, bool log_data, asio::any_io_executor ex)
    : id_(id),
      transport_(std::move(transport)),
      handler_(handler),
      silence_(silence),
      log_(log),
      log_data_(log_data),
      ex_(ex),
      out_changed_(ex),
      deaf_changed_(ex) {}

// Both loops hold shared_from_this, so the Link must already be owned by a shared_ptr here, and it
// lives until both loops end.
void Link::start() {
  asio::co_spawn(ex_, read_loop(), asio::detached);
  asio::co_spawn(ex_, write_loop(), asio::detached);
}

// Sends do nothing once the link is down; the message is logged when queued, not when written.
void Link::send_text(std::string text) {
  if (down_) return;
  log_.add({RelayEvent::Kind::kTextOut, id_, text});
  out_.push_back(WsMessage{true, std::move(text)});
  out_changed_.notify();
}

void Link::send_frame(std::string frame) {
  if (down_) return;
  log_frame(RelayEvent::Kind::kFrameOut, frame);
  out_.push_back(WsMessage{false, std::move(frame)});
  out_changed_.notify();
}

void Link::send_raw(WsMessage message) {
  if (down_) return;
  if (message.text) {
    log_.add({RelayEvent::Kind::kTextOut, id_, message.data});
  } else {
    log_frame(RelayEvent::Kind::kFrameOut, message.data);
  }
  out_.push_back(std::move(message));
  out_changed_.notify();
}

// nullopt is the marker write_loop turns into a websocket Close, after everything queued before
// it.
void Link::close() {
  if (down_) return;
  out_.push_back(std::nullopt);
  out_changed_.notify();
}

// The connection is dropped with a reset before go_down's own teardown runs.
void Link::abort(std::string why) {
  if (down_) return;
  transport_->abort(true);
  go_down(std::move(why));
}

// read_loop then waits on deaf_changed_, which only go_down notifies, so nothing more is read
// while writes and pings go on.
void Link::stop_reading(std::chrono::milliseconds ping_every) {
  if (down_ || deaf_) return;
  deaf_ = true;
  log_.add({RelayEvent::Kind::kNote, id_, "stopped reading"});
  asio::co_spawn(ex_, ping_loop(ping_every), asio::detached);
}

// The first ping goes out after one full interval; a ping after the link went down does nothing,
// and the loop then ends.
asio::awaitable<void> Link::ping_loop(std::chrono::milliseconds every) {
  auto self = shared_from_this();
  asio::steady_timer timer(ex_);
  while (!down_) {
    timer.expires_after(every);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    send_text(R"({"type":"ping"})");
  }
}

// Relay-opened streams take even ids 2, 4, 6 and so on.
std::shared_ptr<Pipe> Link::open_pipe(OpenPayload meta) {
  const std::uint32_t id = next_id_;
  next_id_ += 2;
  auto pipe = std::make_shared<Pipe>(shared_from_this(), id, std::move(meta), ex_);
  pipes_[id] = pipe;
  send_frame(encode_frame(FrameType::kOpen, id, encode_open(pipe->meta)));
  return pipe;
}

// Erases only when the table still holds this very Pipe, so an old pipe whose id a newer OPEN took
// does not remove the newcomer.
void Link::forget(const Pipe& pipe) {
  auto it = pipes_.find(pipe.id);
  if (it != pipes_.end() && it->second.get() == &pipe) pipes_.erase(it);
}

// A message shorter than the header is logged with its size only; DATA, DATAGRAM and WINDOW are
// logged only when log_data_ is set.
void Link::log_frame(RelayEvent::Kind kind, const std::string& message) {
  RelayEvent event{kind, id_};
  if (message.size() < 5) {
    event.size = message.size();
  } else {
    event.frame_type = static_cast<std::uint8_t>(message[0]);
    event.stream = (static_cast<std::uint32_t>(static_cast<unsigned char>(message[1])) << 24) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(message[2])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(message[3])) << 8) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(message[4]));
    event.size = message.size() - 5;
    const bool bulk = event.frame_type == static_cast<std::uint8_t>(FrameType::kData) ||
                      event.frame_type == static_cast<std::uint8_t>(FrameType::kDatagram) ||
                      event.frame_type == static_cast<std::uint8_t>(FrameType::kWindow);
    if (bulk && !log_data_) return;
  }
  log_.add(std::move(event));
}

asio::awaitable<void> Link::read_loop() {
  auto self = shared_from_this();
  // Silence is checked before deafness; while either holds nothing is read and the client's
  // messages wait in the connection.
  while (!down_) {
    if (silence_.on) {
      co_await silence_.changed.wait();
      continue;
    }
    if (deaf_) {
      // What the client sends stays in the connection, unread, until the link goes down.
      co_await deaf_changed_.wait();
      continue;
    }
    auto message = co_await transport_->read();
    if (!message) {
      go_down(transport_->closed_by_peer() ? kClosedByClient : "connection ended");
      break;
    }
    // What arrives while silent (or after the end) is swallowed unanswered.
    if (down_ || silence_.on) continue;
    if (message->text) {
      log_.add({RelayEvent::Kind::kTextIn, id_, message->data});
      handler_.on_text(*this, message->data);
    } else {
      on_frame(std::move(message->data));
    }
  }
}

asio::awaitable<void> Link::write_loop() {
  auto self = shared_from_this();
  // After a Close marker the loop keeps going; it ends only when down_ is set or a write fails.
  for (;;) {
    if (down_) break;
    if (silence_.on) {
      co_await silence_.changed.wait();
      continue;
    }
    if (out_.empty()) {
      co_await out_changed_.wait();
      continue;
    }
    auto message = std::move(out_.front());
    out_.pop_front();
    if (!message) {
      co_await transport_->close();
      continue;
    }
    if (!co_await transport_->write(*message)) {
      go_down("write failed");
      break;
    }
  }
}

void Link::on_frame(std::string message) {
  log_frame(RelayEvent::Kind::kFrameIn, message);
  if (message.size() < kFrameHeader) return;
  const auto type = static_cast<FrameType>(message[0]);
  const std::uint32_t stream = (static_cast<std::uint32_t>(static_cast<unsigned char>(message[1])) << 24) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(message[2])) << 16) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(message[3])) << 8) |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(message[4]));
  // payload views message, so its size is taken before push moves message away.
  const std::string_view payload = std::string_view(message).substr(kFrameHeader);
  const std::size_t payload_size = payload.size();
  // Null for an id not in the table, so frames for unknown or forgotten streams are dropped.
  auto push = [&](StreamEvent::Kind kind, std::string bytes) {
    auto it = pipes_.find(stream);
    if (it == pipes_.end()) return std::shared_ptr<Pipe>();
    auto pipe = it->second;
    pipe->inbox.push_back({kind, std::move(bytes)});
    pipe->inbox_changed.notify();
    return pipe;
  };
  switch (type) {
    case FrameType::kOpen: {
      // An OPEN for an id in use resets the old pipe locally, with no RESET frame, and replaces it
      // before the handler sees the new one.
      auto pipe = std::make_shared<Pipe>(shared_from_this(), stream, decode_open(payload), ex_);
      if (auto it = pipes_.find(stream); it != pipes_.end()) {
        it->second->reset = true;
        it->second->inbox.push_back({StreamEvent::Kind::kReset, {}});
        it->second->inbox_changed.notify();
      }
      pipes_[stream] = pipe;
      handler_.on_open(*this, pipe);
      break;
    }
    case FrameType::kData:
      if (auto pipe = push(StreamEvent::Kind::kData, std::move(message))) {
        // Example: a client that sends 1 MiB plus one byte before any credit comes back takes
        // uncredited past kInitialWindow and is logged.
        pipe->uncredited += payload_size;
        if (pipe->uncredited > static_cast<std::uint64_t>(kInitialWindow)) {
          // The client sent more than its window allowed: a fault the tests want to see.
          log_.add({RelayEvent::Kind::kNote, id_, "window overrun on stream " + std::to_string(stream)});
        }
      }
      break;
    case FrameType::kClose:
      push(StreamEvent::Kind::kFin, {});
      break;
    case FrameType::kWindow: {
      auto it = pipes_.find(stream);
      // A WINDOW for an unknown stream or with under four bytes is ignored; otherwise the credit
      // adds to window and wakes waiting senders.
      auto credit = decode_credit(payload);
      if (it == pipes_.end() || !credit) break;
      it->second->window += *credit;
      it->second->window_changed.notify();
      break;
    }
    case FrameType::kDatagram:
      push(StreamEvent::Kind::kDatagram, std::move(message));
      break;
    case FrameType::kReset:
      // The client's RESET queues kReset for the reader, marks the pipe and wakes senders so they
      // stop with false.
      if (auto pipe = push(StreamEvent::Kind::kReset, {})) {
        pipe->reset = true;
        pipe->window_changed.notify();
        forget(*pipe);
      }
      break;
    default:
      break;
  }
}

void Link::go_down(std::string why) {
  // Runs once: marks the link down, closes with a FIN, logs why, then empties the table and resets
  // each pipe, waking its reader and sender.
  if (down_) return;
  down_ = true;
  transport_->abort(false);
  log_.add({RelayEvent::Kind::kClosed, id_, std::move(why)});
  auto pipes = std::move(pipes_);
  pipes_.clear();
  for (auto& [id, pipe] : pipes) {
    pipe->reset = true;
    pipe->inbox.push_back({StreamEvent::Kind::kReset, {}});
    pipe->inbox_changed.notify();
    pipe->window_changed.notify();
  }
  // Queued messages are dropped, and every loop or waiter is woken to see down_; the handler is
  // told last.
  out_.clear();
  out_changed_.notify();
  silence_.changed.notify();
  deaf_changed_.notify();
  handler_.on_down(*this);
}

}  // namespace vardune::fake
