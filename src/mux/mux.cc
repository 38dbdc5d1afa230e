#include "mux/mux.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>

namespace vardune::mux {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> queue_in_background(Sender<Message> tx, Message message) {
  co_await tx.send(std::move(message));
}

Error stream_closed() { return Error("stream closed"); }
Error connection_closed() { return Error("connection closed"); }

}  // namespace

// ---- StreamShared ----

StreamShared::StreamShared(std::shared_ptr<Mux> mux, std::uint32_t id) : mux_(std::move(mux)), id_(id) {}

StreamShared::~StreamShared() {
  mux_->forget_stream(id_, this);
  const bool finished = fin_sent.load() && fin_received.load();
  if (!reset.load() && !finished) mux_->send_detached(message(frame_bytes(FrameType::kReset, id_)));
}

Message StreamShared::message(Bytes frame) const {
  Message m = Message::binary(std::move(frame));
  m.superseded = superseded_;
  return m;
}

void StreamShared::supersede() {
  superseded_->store(true);
  reset.store(true);
  window_signal.notify_all();
}

void StreamShared::grant(std::uint32_t credit) {
  flow.grant(credit);
  window_signal.notify_all();
}

// ---- StreamWriter ----

namespace {

// Sends one DATA chunk once the whole of it fits the stream's window.
asio::awaitable<Status> send_data(std::shared_ptr<StreamShared> s, Bytes chunk) {
  const auto need = static_cast<std::int64_t>(chunk.size());
  // A cancel may come while this is not parked in the race below (woken, about to look again):
  // it is seen here, where the next co_await would throw it.
  const auto state = co_await asio::this_coro::cancellation_state;
  auto cancelled = [&state] { return state.cancelled() != asio::cancellation_type::none; };
  for (;;) {
    if (s->reset.load()) co_return stream_closed();
    if (cancelled()) co_return Error("cancelled");
    // Read the epoch before looking at the window, so that a grant in between is not missed.
    const auto seen = s->window_signal.epoch();
    if (s->take_window(need)) break;
    if (s->reset.load()) co_return stream_closed();
    asio::steady_timer recheck(co_await asio::this_coro::executor, s->mux().options().window_recheck);
    auto woke = co_await (s->window_signal.wait(seen) || recheck.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Neither side woke for a reason of its own: this send was cancelled.
    const bool lost = woke.index() == 0 ? !std::get<0>(woke)
                                        : std::get<0>(std::get<1>(woke)) == asio::error::operation_aborted;
    if (lost) co_return Error("cancelled");
  }
  if (cancelled()) {
    s->grant(static_cast<std::uint32_t>(need));  // not sent: the window is as it was
    co_return Error("cancelled");
  }
  prepend_frame_header(chunk, FrameType::kData, s->id());
  co_return co_await s->mux().send(s->message(std::move(chunk)));
}

}  // namespace

asio::awaitable<Status> StreamWriter::send(std::string_view bytes) {
  auto s = s_;  // the caller may drop this writer while we wait
  for (std::size_t offset = 0; offset < bytes.size();) {
    const std::string_view chunk = bytes.substr(offset, kMaxDataChunk);
    auto sent = co_await send_data(s, Bytes::copy_of(chunk));
    if (!sent) co_return sent;
    offset += chunk.size();
  }
  co_return Status{};
}

asio::awaitable<Status> StreamWriter::send_owned(Bytes chunk) {
  if (chunk.empty()) co_return Status{};
  co_return co_await send_data(s_, std::move(chunk));
}

asio::awaitable<Status> StreamWriter::send_datagram(std::string_view bytes) {
  if (bytes.size() > kMaxDatagram) co_return Status{};
  co_return co_await send_datagram_owned(Bytes::copy_of(bytes));
}

asio::awaitable<Status> StreamWriter::send_datagram_owned(Bytes datagram) {
  if (datagram.size() > kMaxDatagram) co_return Status{};
  auto s = s_;
  if (s->reset.load()) co_return stream_closed();
  prepend_frame_header(datagram, FrameType::kDatagram, s->id());
  co_return co_await s->mux().send(s->message(std::move(datagram)));
}

asio::awaitable<void> StreamWriter::close() {
  auto s = s_;
  if (s->reset.load() || s->fin_sent.exchange(true)) co_return;
  (void)co_await s->mux().send(s->message(frame_bytes(FrameType::kClose, s->id())));
}

void StreamWriter::reset() {
  if (s_->reset.exchange(true)) return;
  s_->window_signal.notify_all();
  s_->mux().send_detached(s_->message(frame_bytes(FrameType::kReset, s_->id())));
}

asio::awaitable<bool> StreamWriter::until_reset() const {
  auto s = s_;
  // Every reset wakes the window's waiters (so do grants, which only cost another look).
  for (;;) {
    const auto seen = s->window_signal.epoch();
    if (s->reset.load()) co_return true;
    if (!co_await s->window_signal.wait(seen)) co_return false;
  }
}

// ---- StreamReader ----

void StreamReader::return_credit() {
  if (s_->reset.load()) return;
  const std::uint32_t due = s_->flow.credit_due();
  if (due == 0) return;
  Bytes credit = Bytes::with_room(4);
  const char bytes[4] = {static_cast<char>(due >> 24), static_cast<char>(due >> 16), static_cast<char>(due >> 8),
                         static_cast<char>(due)};
  std::memcpy(credit.tail(), bytes, 4);
  credit.commit(4);
  prepend_frame_header(credit, FrameType::kWindow, s_->id());
  s_->mux().send_detached(s_->message(std::move(credit)));
}

StreamEvent StreamReader::handed_out(std::optional<StreamEvent> event) {
  if (!event) {
    s_->reset.store(true);
    return StreamEvent::reset();
  }
  switch (event->kind) {
    case StreamEvent::Kind::kData:
      s_->flow.data_handed_out(event->bytes.size());
      break;
    case StreamEvent::Kind::kDatagram:
      s_->flow.datagram_handed_out(event->bytes.size());
      break;
    case StreamEvent::Kind::kFin:
      s_->fin_received.store(true);
      break;
    case StreamEvent::Kind::kReset:
      s_->reset.store(true);
      break;
  }
  return std::move(*event);
}

asio::awaitable<std::optional<StreamEvent>> StreamReader::recv() {
  return_credit();
  auto event = co_await events_.recv();
  if (!event && !events_.ended()) co_return std::nullopt;  // cancelled, not the end
  co_return handed_out(std::move(event));
}

std::optional<StreamEvent> StreamReader::try_recv() {
  return_credit();
  auto event = events_.try_recv();
  if (!event && !events_.ended()) return std::nullopt;
  return handed_out(std::move(event));
}

// ---- Mux ----

Mux::Mux(asio::any_io_executor executor, Sender<Message> outgoing, MuxOptions options)
    : executor_(std::move(executor)), outgoing_(std::move(outgoing)), options_(options) {}

std::shared_ptr<Mux> Mux::create(asio::any_io_executor executor, Sender<Message> outgoing, MuxOptions options) {
  return std::shared_ptr<Mux>(new Mux(std::move(executor), std::move(outgoing), options));
}

Mux::~Mux() {
  // Nobody can use this connection any more: end its writer and keepalive instead of pinging on
  // for nothing. Also after the reader has ended, when the writer may still be waiting.
  if (goodbye_queued_.load()) return;
  closed_.store(true);
  Message bye = Message::close();
  if (outgoing_.try_send(bye) == TrySend::kFull)
    asio::co_spawn(executor_, queue_in_background(outgoing_, std::move(bye)), asio::detached);
}

asio::awaitable<Status> Mux::send(Message message) {
  if (closed_.load()) co_return connection_closed();
  // Not inside the condition: g++ 12 loses `this` for a co_await in an if condition here.
  const bool queued = co_await outgoing_.send(std::move(message));
  if (!queued) co_return connection_closed();
  co_return Status{};
}

asio::awaitable<Status> Mux::send_json(nlohmann::json value) {
  co_return co_await send(Message::text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

asio::awaitable<Result<Stream>> Mux::open_stream(OpenMeta meta) {
  if (closed_.load()) co_return Error("not connected");
  const std::uint32_t id = next_id_.fetch_add(2);
  Stream stream = register_stream(id);
  auto sent = co_await send(Message::binary(frame_bytes(FrameType::kOpen, id, write_open_meta(meta))));
  if (!sent) co_return std::move(sent).error();  // dropping `stream` forgets the id and resets it
  co_return std::move(stream);
}

asio::awaitable<void> Mux::close() {
  auto self = shared_from_this();
  goodbye_queued_.store(true);
  const bool queued = co_await outgoing_.send(Message::close());
  shutdown();
  // A send that failed without being cancelled found the writer gone: its end is near.
  const auto state = co_await asio::this_coro::cancellation_state;
  bool cancelled = !queued && state.cancelled() != asio::cancellation_type::none;
  // Only a written Close that the relay has read ends the connection for it: the caller may
  // leave (and the process end, closing the socket) as soon as this returns.
  while (!cancelled && writer_end_) {
    const auto seen = writer_end_->changed.epoch();
    if (writer_end_->done.load() && writer_end_->reader_done.load()) break;
    cancelled = !co_await writer_end_->changed.wait(seen);
  }
  // Cancelled before the Close was out and answered: drop the connection rather than leave it
  // pinging.
  if (cancelled) drop();
}

void Mux::drop() {
  shutdown();
  if (abort_) abort_();
}

void Mux::send_detached(Message message) {
  if (closed_.load()) return;
  if (outgoing_.try_send(message) != TrySend::kFull) return;
  asio::co_spawn(executor_, queue_in_background(outgoing_, std::move(message)), asio::detached);
}

Stream Mux::register_stream(std::uint32_t id) {
  auto [tx, rx] = unbounded_channel<StreamEvent>();
  auto shared = std::make_shared<StreamShared>(shared_from_this(), id);
  std::optional<Entry> replaced;
  bool entered = false;
  {
    std::lock_guard lock(streams_mu_);
    // Checked under the lock: shutdown sets the flag first and then takes the table, so a stream
    // entered here is either seen by shutdown or refused now.
    if (!closed_.load()) {
      Entry entry{std::move(tx), shared, shared.get(), shared->superseded_flag()};
      auto [it, inserted] = streams_.try_emplace(id, std::move(entry));
      if (!inserted) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(entry);
      }
      // An earlier stream of this id that has left the table may still have messages queued.
      if (auto gone = retired_.find(id); gone != retired_.end()) {
        if (auto flag = gone->second.lock()) flag->store(true);
        retired_.erase(gone);
      }
      entered = true;
    }
  }
  if (!entered) {
    shared->reset.store(true);  // `tx` goes now, so the reader sees Reset at once
  } else if (replaced) {
    // The peer reused a live id: the earlier stream is over, and must neither write into the new
    // one (not even what it has queued already) nor reset it when it is dropped.
    if (auto old = replaced->shared.lock()) old->supersede();
  }
  return Stream{StreamWriter(shared), StreamReader(shared, std::move(rx))};
}

bool Mux::forget_stream(std::uint32_t id, const StreamShared* owner) {
  std::optional<Entry> removed;
  {
    std::lock_guard lock(streams_mu_);
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.owner != owner) return false;
    removed.emplace(std::move(it->second));
    streams_.erase(it);
    retired_[id] = removed->superseded;
    if (retired_.size() > 64 + 2 * streams_.size()) std::erase_if(retired_, [](const auto& r) { return r.second.expired(); });
  }
  return true;
}

void Mux::shutdown() {
  closed_.store(true);
  std::unordered_map<std::uint32_t, Entry> taken;
  {
    std::lock_guard lock(streams_mu_);
    taken.swap(streams_);
  }
  for (auto& [id, entry] : taken) {
    if (auto s = entry.shared.lock()) {
      s->reset.store(true);
      s->window_signal.notify_all();
    }
    entry.events.send(StreamEvent::reset());
  }
}

std::size_t Mux::stream_count() const {
  std::lock_guard lock(streams_mu_);
  return streams_.size();
}

Mux::Lookup Mux::lookup(std::uint32_t id) {
  Lookup found;
  std::lock_guard lock(streams_mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return found;
  found.events.emplace(it->second.events);
  found.shared = it->second.shared.lock();
  found.owner = it->second.owner;
  return found;
}

void Mux::follow(FlowStep step, const FrameView& frame, Bytes message, Lookup& found) {
  switch (step) {
    case FlowStep::kHandOver: {
      const std::size_t n = frame.payload.size();
      const bool datagram = frame.type == static_cast<std::uint8_t>(FrameType::kDatagram);
      message.drop_front(kFrameHeaderSize);
      auto event = datagram ? StreamEvent::datagram(std::move(message)) : StreamEvent::data(std::move(message));
      if (!found.events->send(std::move(event))) found.shared->flow.not_handed_over(n);
      break;
    }
    case FlowStep::kDrop:
      break;
    case FlowStep::kReset:
      overrun(frame.id, found);
      break;
    case FlowStep::kWakeWriters:
      found.shared->window_signal.notify_all();
      break;
  }
}

void Mux::overrun(std::uint32_t id, Lookup& found) {
  auto& s = *found.shared;
  if (!s.reset.exchange(true)) send_detached(s.message(frame_bytes(FrameType::kReset, id)));
  s.window_signal.notify_all();
  found.events->send(StreamEvent::reset());
  forget_stream(id, found.owner);
}

std::optional<IncomingStream> Mux::dispatch(Bytes message) {
  const auto frame = decode_frame(message.view());
  if (!frame) return std::nullopt;
  const auto type = static_cast<FrameType>(frame->type);
  if (type == FrameType::kOpen) {
    // After close() no stream is handed out: nothing would ever end it.
    if (closed_.load()) return std::nullopt;
    OpenMeta meta = read_open_meta(frame->payload);
    return IncomingStream{register_stream(frame->id), std::move(meta)};
  }
  if (frame->type < static_cast<std::uint8_t>(FrameType::kData) ||
      frame->type > static_cast<std::uint8_t>(FrameType::kReset))
    return std::nullopt;

  Lookup found = lookup(frame->id);
  if (!found.events) return std::nullopt;
  switch (type) {
    case FrameType::kData:
    case FrameType::kDatagram:
    case FrameType::kWindow:
      // Both halves gone: nobody would read or write it.
      if (found.shared) follow(found.shared->flow.received(*frame), *frame, std::move(message), found);
      break;
    case FrameType::kClose:
      found.events->send(StreamEvent::fin());
      break;
    case FrameType::kReset:
      if (found.shared) {
        found.shared->reset.store(true);
        found.shared->window_signal.notify_all();
      }
      found.events->send(StreamEvent::reset());
      forget_stream(frame->id, found.owner);
      break;
    case FrameType::kOpen:
      break;
  }
  return std::nullopt;
}

}  // namespace vardune::mux
