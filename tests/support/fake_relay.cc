#include "support/fake_relay.h"

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/as_tuple.h"
#include "support/relay_server.h"
#include "support/tls_cert.h"

namespace vardune::fake {

namespace ssl = asio::ssl;
using json = nlohmann::json;
using asio::use_awaitable;

namespace {

// Prints the reason and aborts rather than throwing, so a failure on the relay thread or during
// set-up ends the run at once with a readable cause.
[[noreturn]] void fail_hard(const std::string& what) {
  std::fprintf(stderr, "fake relay: %s\n", what.c_str());
  std::abort();
}

// One line with no indentation and non-ASCII kept as UTF-8; invalid UTF-8 in a client's string is
// replaced instead of throwing, so a bad name cannot break a reply.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// ---- Impl: set-up and tear-down -------------------------------------------------------------

bool Refusal::take() {
  // Count 0 means no refusal; a positive count is used up one per call, so 2 refuses two requests
  // and then lets the rest through; a negative count is never decremented, so every call refuses.
  if (count == 0) return false;
  if (count > 0) --count;
  return true;
}

std::string Tunnel::url() const {
  if (mode == "tcp") return "tcp://127.0.0.1:" + std::to_string(port);
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// The acceptor and the silence signal are bound to the relay's loop; nothing listens until
// start().
FakeRelay::Impl::Impl(FakeRelayOptions opts)
    : options(std::move(opts)), acceptor(io), silence(io.get_executor()) {}

FakeRelay::Impl::~Impl() = default;

template <class F>
auto FakeRelay::Impl::run_io(F f) -> decltype(f()) {
  if (std::this_thread::get_id() == thread_id) return f();
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(io, [&task] { task(); });
  return result.get();
}

// TLS context first, then the listening socket, the visitor loops, the accept coroutine and last
// the relay thread; it returns only after that thread has recorded its id, so run_io can tell
// which thread it is on.
void FakeRelay::Impl::start() {
  if (options.tls) {
    ssl = std::make_unique<ssl::context>(ssl::context::tls_server);
    ssl->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    // Without a given certificate a self-signed one is loaded into the context, and its PEM is
    // kept so cert_pem() can hand it to clients.
    if (options.cert_pem.empty()) {
      auto cert = load_self_signed_cert(*ssl);
      if (!cert) fail_hard(cert.error().to_string());
      cert_pem = std::move(*cert);
    } else {
      boost::system::error_code ec;
      ssl->use_certificate_chain(asio::buffer(options.cert_pem), ec);
      if (!ec) ssl->use_private_key(asio::buffer(options.key_pem), ssl::context::pem, ec);
      if (ec) fail_hard("cannot load the relay's certificate: " + ec.message());
      cert_pem = options.cert_pem;
    }
  }
  boost::system::error_code ec;
  // A port of 0 lets the system choose; the port actually bound is read back below.
  tcp::endpoint where(asio::ip::make_address("127.0.0.1"), options.port);
  acceptor.open(where.protocol(), ec);
  // Each step runs only if the previous one succeeded, so the first error is the one reported.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail_hard("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message());
  port = acceptor.local_endpoint().port();
  for (int i = 0; i < options.visitor_threads; ++i) {
    // Each loop sits behind a unique_ptr, so the reference captured by its thread stays valid as
    // the vector grows; the work guard keeps io.run() from returning while the loop is idle.
    auto& loop = *visitor_loops.emplace_back(std::make_unique<VisitorLoop>());
    loop.guard.emplace(loop.io.get_executor());
    loop.thread = std::thread([&loop] { loop.io.run(); });
  }
  // Keeps the relay loop alive between connections; stop() resets it so the loop can run out of
  // work and return.
  guard.emplace(io.get_executor());
  asio::co_spawn(io, accept_loop(), asio::detached);
  std::promise<void> running;
  auto started = running.get_future();
  // `running` lives on start()'s stack, and start() waits for it before returning, so the
  // reference outlives its use.
  thread = std::thread([this, &running] {
    thread_id = std::this_thread::get_id();
    running.set_value();
    io.run();
  });
  started.wait();
}

void FakeRelay::Impl::stop() {
  // Does nothing if the relay thread was never started or has already been joined.
  if (!thread.joinable()) return;
  std::promise<void> finished;
  auto done = finished.get_future();
  asio::post(io, [this] {
    stopping = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    // Walks copies of the maps, so the loops do not rely on the tables staying unchanged while
    // tunnels are removed and links aborted.
    for (auto& [id, tunnel] : std::map(tunnels)) remove_tunnel(tunnel, {});
    for (auto& [id, link] : std::map(links)) link->abort("relay stopped");
    // A client may hold a connection open without finishing its handshake: close it from here.
    for (auto& [id, socket] : handshaking) socket->close(ec);
    // Turning silence off and notifying wakes handshakes held by a silent relay so they can end.
    silence.on = false;
    silence.changed.notify();
    guard.reset();
  });
  // Everything above ends every coroutine, and the loop runs out of work. Stopping the loop
  // instead would leave coroutine frames to be destroyed with the io_context, after the members
  // they point into: a relay that cannot wind down is a fault of the relay, said out loud.
  std::thread waiter([this, &finished] {
    thread.join();
    finished.set_value();
  });
  if (done.wait_for(60s) != std::future_status::ready) fail_hard("still busy 60 s after being stopped");
  waiter.join();
  // A visitor's work on its own loop holds the relay's loop busy until it ends, so with the
  // relay's loop out of work every visitor loop is idle too.
  for (auto& loop : visitor_loops) {
    loop->guard.reset();
    loop->thread.join();
  }
}

// Round robin: with three loops, successive visitors go to loops 0, 1, 2, 0 and so on; with none,
// they share the relay loop.
asio::io_context& FakeRelay::Impl::visitor_context() {
  if (visitor_loops.empty()) return io;
  return visitor_loops[next_visitor_loop++ % visitor_loops.size()]->io;
}

std::string FakeRelay::Impl::base_url() const {
  return std::string(options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

// An accept error after stop() or with the acceptor closed ends the loop; any other error is
// skipped and accepting goes on. Each connection gets the next link number.
asio::awaitable<void> FakeRelay::Impl::accept_loop() {
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (stopping || !acceptor.is_open()) co_return;
      continue;
    }
    asio::co_spawn(io, serve_connection(std::move(socket), ++next_link), asio::detached);
  }
}

// Logs kAccepted first, with the peer's address or "?" when it can no longer be read, then serves
// the socket over TLS or plain depending on whether a context was built.
asio::awaitable<void> FakeRelay::Impl::serve_connection(tcp::socket socket, int link_id) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? std::string("?") : remote.address().to_string() + ":" + std::to_string(remote.port());
  log.add({RelayEvent::Kind::kAccepted, link_id, peer});
  // Small websocket frames go out without delay; a failure here is ignored.
  socket.set_option(tcp::no_delay(true), ec);
  if (ssl) {
    co_await serve_tls(std::move(socket), link_id, peer);
  } else {
    co_await serve_plain(std::move(socket), link_id, peer);
  }
  // Every accepted connection ends with one kClosed: a link logs its own when it goes down.
  if (links.find(link_id) == links.end() && !upgraded.contains(link_id)) {
    log.add({RelayEvent::Kind::kClosed, link_id, "ended before the websocket was up"});
  }
}

// ---- Control messages -----------------------------------------------------------------------

void FakeRelay::Impl::note(int link, std::string text) { log.add({RelayEvent::Kind::kNote, link, std::move(text)}); }

std::string FakeRelay::Impl::random_text(std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  // Each character is one of the 62 letters and digits, picked by the rng modulo 62.
  for (std::size_t i = 0; i < n; ++i) out.push_back(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
  return out;
}

std::shared_ptr<Tunnel> FakeRelay::Impl::find_tunnel(const std::string& id) const {
  auto it = tunnels.find(id);
  return it == tunnels.end() ? nullptr : it->second;
}

void FakeRelay::Impl::send_error(Link& link, const std::string& code, const std::string& message) {
  link.send_text(dump({{"type", "error"}, {"code", code}, {"message", message}}));
}

void FakeRelay::Impl::on_text(Link& link, const std::string& text) {
  // Parsing without exceptions yields a discarded value on bad JSON; it, any non-object, a missing
  // or non-string type and any unknown type are all dropped with no reply.
  auto msg = json::parse(text, nullptr, false);
  if (!msg.is_object()) return;
  auto type_it = msg.find("type");
  if (type_it == msg.end() || !type_it->is_string()) return;
  const std::string type = *type_it;
  if (type == "ping") {
    link.send_text(R"({"type":"pong"})");
  } else if (type == "hello") {
    handle_hello(link, msg);
  } else if (type == "register") {
    handle_register(link, msg, text);
  } else if (type == "join") {
    handle_join(link, msg);
  } else if (type == "bye") {
    handle_bye(link);
  }
}

void FakeRelay::Impl::handle_hello(Link& link, const json& msg) {
  // Only the exact strings "owner" and "joiner" change the role; any other value leaves it as it
  // was, and the hello reply is sent either way.
  if (auto role = msg.find("role"); role != msg.end() && role->is_string()) {
    if (*role == "owner") link.role = Role::kOwner;
    if (*role == "joiner") link.role = Role::kJoiner;
  }
  if (auto token = msg.find("token"); token != msg.end() && token->is_string()) link.hello_token = token->get<std::string>();
  link.send_text(R"({"server":"fake-relay","type":"hello","version":1})");
}

namespace {

std::string access_text(const json& msg) {
  auto policy = msg.find("policy");
  // No policy object means open; inside an object a missing auth defaults to "none", which is
  // neither password nor vardune, so {"policy":{}} gives "restricted by rules".
  if (policy == msg.end() || !policy->is_object()) return "open to anyone";
  std::string auth = policy->value("auth", "none");
  if (auth == "password") return "password protected";
  if (auth == "vardune") return "signed-in users only";
  return "restricted by rules";
}

/// The share's name: letters, digits and '-' of the registered name, or a made-up one.
std::string share_name(const json& msg, int number) {
  // Other characters are dropped: "my app!" becomes "myapp", and "!!!" with number 3 becomes
  // "tunnel3".
  std::string name;
  if (auto it = msg.find("name"); it != msg.end() && it->is_string()) {
    for (char c : it->get<std::string>()) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') name.push_back(c);
    }
  }
  return name.empty() ? "tunnel" + std::to_string(number) : name;
}

bool valid_share_code(const std::string& code) {
  // At least 27 letters, digits or '-'. A relay-made code is a non-empty name, '-' and 25 random
  // characters, so it is always at least 27 long.
  if (code.size() < 27) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

std::optional<std::string> string_member(const json& msg, const char* key) {
  auto it = msg.find(key);
  // Absent and non-string members are both reported as nullopt.
  if (it == msg.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void FakeRelay::Impl::handle_register(Link& link, const json& msg, const std::string& text) {
  // Order matters: a planned refusal wins over the token check, which wins over everything else;
  // only then is a tunnel found by resume token or opened.
  if (refuse_register.take()) {
    note(link.id(), "refused register");
    send_error(link, refuse_register.code, refuse_register.message);
    return;
  }
  if (options.token) {
    // With a token configured, both the upgrade's Authorization header and the hello's token must
    // match it.
    const bool header_ok = link.authorization == "Bearer " + *options.token;
    const bool hello_ok = link.hello_token == *options.token;
    if (!header_ok || !hello_ok) {
      note(link.id(), "refused register: bad token");
      send_error(link, "unauthorized", "Invalid device token");
      return;
    }
  }
  link.role = Role::kOwner;
  std::shared_ptr<Tunnel> tunnel;
  // The resume token is replaced on every successful register, so only the latest token finds the
  // tunnel; with duplicates the last match in id order wins.
  if (auto resume = string_member(msg, "resume")) {
    for (auto& [id, t] : tunnels) {
      if (t->resume_token == *resume) tunnel = t;
    }
  }
  // With replace_on_resume the old tunnel is removed and published as gone, and the code below
  // opens a fresh one in its place.
  if (tunnel && options.replace_on_resume) {
    note(link.id(), "replaced " + tunnel->id);
    remove_tunnel(tunnel, "the share was replaced");
    publish(tunnel->id);
    tunnel.reset();
  }
  if (tunnel) {
    // Resuming from a new link aborts the previous owner link; the same link registering again is
    // left alone.
    if (auto old = tunnel->owner.lock(); old && old.get() != &link) old->abort("owner registered again");
  } else {
    auto opened = open_tunnel();
    if (!opened) {
      send_error(link, "internal", opened.error().to_string());
      return;
    }
    tunnel = *opened;
    tunnel->name = share_name(msg, next_tunnel);
    auto share = string_member(msg, "share");
    // The client's requested share code is kept only if it is valid and no tunnel already uses it;
    // otherwise a new one is made from the name.
    bool share_free = share && valid_share_code(*share) &&
                      std::none_of(tunnels.begin(), tunnels.end(),
                                   [&](const auto& entry) { return entry.second->share_code == *share; });
    tunnel->share_code = share_free ? *share : tunnel->name + "-" + random_text(25);
    // The name is the share code minus its last 26 characters: a 30-character "docs-" plus 25
    // characters gives "docs".
    if (share_free) tunnel->name = share->substr(0, share->size() - 26);
    tunnels[tunnel->id] = tunnel;
  }
  // These fields are refreshed on every register, new or resumed, and registrations counts how
  // often that happened.
  tunnel->mode = msg.value("mode", "http");
  tunnel->target = msg.value("target", "");
  tunnel->access = access_text(msg);
  tunnel->register_text = text;
  tunnel->resume_token = "resume-" + random_text(24);
  tunnel->registrations += 1;
  // The tunnel holds its owner weakly, so an owner link that goes away leaves an expired pointer
  // rather than keeping the link alive.
  tunnel->owner = link.shared_from_this();
  link.tunnel_id = tunnel->id;
  note(link.id(), "registered " + tunnel->id);
  link.send_text(dump({{"type", "registered"},
                       {"id", tunnel->id},
                       {"url", tunnel->url()},
                       {"shareCode", tunnel->share_code},
                       {"connectUrl", base_url() + "/@vardune/connect/" + tunnel->share_code},
                       {"customUrls", json::array()},
                       {"persistent", false},
                       {"access", tunnel->access},
                       {"resumeToken", tunnel->resume_token}}));
  publish(tunnel->id);
}

void FakeRelay::Impl::handle_join(Link& link, const json& msg) {
  if (refuse_join.take()) {
    note(link.id(), "refused join");
    send_error(link, refuse_join.code, refuse_join.message);
    return;
  }
  // A missing code becomes "", which fails validation and gets invalid_code.
  const std::string code = string_member(msg, "code").value_or("");
  if (!valid_share_code(code)) {
    note(link.id(), "refused join: invalid code");
    send_error(link, "invalid_code", "That share code is not valid");
    return;
  }
  std::shared_ptr<Tunnel> tunnel;
  for (auto& [id, t] : tunnels) {
    if (t->share_code == code) tunnel = t;
  }
  if (!tunnel) {
    note(link.id(), "refused join: unknown code");
    send_error(link, "not_found", "No share with that code");
    return;
  }
  link.role = Role::kJoiner;
  link.tunnel_id = tunnel->id;
  joined.insert(link.id());
  std::uint64_t joined_port = 0;
  // The configured port wins; otherwise the digits after the last ':' of the owner's target are
  // used ("localhost:3000" gives 3000), and a target with no colon gives 0.
  if (options.joined_port) {
    joined_port = *options.joined_port;
  } else if (auto colon = tunnel->target.rfind(':'); colon != std::string::npos) {
    joined_port = std::strtoull(tunnel->target.c_str() + colon + 1, nullptr, 10);
  }
  auto owner = tunnel->owner.lock();
  note(link.id(), "joined " + tunnel->id);
  // A join succeeds even when the owner is gone or down; "online" tells the joiner which it is.
  link.send_text(dump({{"type", "joined"},
                       {"port", joined_port},
                       {"online", owner && !owner->down()},
                       {"name", tunnel->name}}));
  publish(tunnel->id);
}

void FakeRelay::Impl::handle_bye(Link& link) {
  // Only the current owner link can close a share; a bye from a joiner or from a replaced owner
  // does nothing.
  if (link.role != Role::kOwner) return;
  if (auto tunnel = find_tunnel(link.tunnel_id); tunnel && tunnel->owner.lock().get() == &link) {
    note(link.id(), "closed " + tunnel->id);
    remove_tunnel(tunnel, "the owner closed the share");
    publish(tunnel->id);
  }
}

void FakeRelay::Impl::on_open(Link& link, std::shared_ptr<Pipe> pipe) {
  if (link.role == Role::kJoiner) {
    bridge(link, std::move(pipe));
  } else {
    // A stream opened from an owner link, or from one that never said hello, is reset at once.
    send_reset(*pipe);  // only joiners open streams
  }
}

void FakeRelay::Impl::on_down(Link& link) {
  // The owner is cleared if it was this link or has already expired; publishing then shows
  // owner_link 0 and the lowered joiner count.
  links.erase(link.id());
  joined.erase(link.id());
  if (auto tunnel = find_tunnel(link.tunnel_id)) {
    if (tunnel->owner.lock().get() == &link || tunnel->owner.expired()) tunnel->owner.reset();
  }
  publish(link.tunnel_id);
}

void FakeRelay::Impl::publish(const std::string& id) {
  if (id.empty()) return;
  const std::shared_ptr<Tunnel> t = find_tunnel(id);
  // Joiners are counted only among links still present, in the joiner role, not down and on this
  // tunnel.
  int joiners = 0;
  if (t) {
    for (int lid : joined) {
      auto it = links.find(lid);
      if (it == links.end()) continue;
      const Link& l = *it->second;
      if (l.role == Role::kJoiner && !l.down() && l.tunnel_id == id) ++joiners;
    }
  }
  // Only the tunnel that changed is brought up to date: with thousands of tunnels, a pass over
  // every view at every change was most of the relay's work. The mirror is in the table's order
  // (by id).
  log.locked([&] {
    // Binary search works because every insert is made at the lower_bound position, which keeps
    // the mirror sorted by id.
    auto at = std::lower_bound(mirror.begin(), mirror.end(), id,
                               [](const TunnelView& v, const std::string& key) { return v.id < key; });
    const bool listed = at != mirror.end() && at->id == id;
    // A tunnel no longer in the table has its view removed.
    if (!t) {
      if (listed) mirror.erase(at);
      return;
    }
    if (!listed) at = mirror.insert(at, TunnelView{});
    TunnelView& v = *at;
    v.id = t->id;
    v.mode = t->mode;
    v.name = t->name;
    v.target = t->target;
    v.url = t->url();
    // The connect URL is rebuilt only for a new view or a changed share code.
    if (v.share_code != t->share_code || v.connect_url.empty()) {
      v.share_code = t->share_code;
      v.connect_url = base_url() + "/@vardune/connect/" + t->share_code;
    }
    v.resume_token = t->resume_token;
    v.visitor_port = t->port;
    // 0 means no live owner; the default predicate of wait_for_tunnel waits for this to be
    // non-zero.
    v.owner_link = 0;
    if (auto owner = t->owner.lock(); owner && !owner->down()) v.owner_link = owner->id();
    v.registrations = t->registrations;
    v.register_text = t->register_text;
    v.joiners = joiners;
  });
  log.touch();
}

// ---- FakeRelay ------------------------------------------------------------------------------

FakeRelay::FakeRelay(FakeRelayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->start();
}

FakeRelay::~FakeRelay() {
  // Stopping first means no thread is still adding events while the log is printed.
  impl_->stop();
  // FAKE_RELAY_DUMP=1 prints what the relay saw, for a test that fails in a way that needs it.
  if (const char* dump = std::getenv("FAKE_RELAY_DUMP"); dump && *dump) {
    for (const auto& e : impl_->log.events()) {
      std::fprintf(stderr, "relay link %d kind %d %s frame %u stream %u size %zu\n", e.link, static_cast<int>(e.kind),
                   e.text.c_str(), e.frame_type, e.stream, e.size);
    }
  }
}

std::uint16_t FakeRelay::port() const { return impl_->port; }
bool FakeRelay::tls() const { return impl_->options.tls; }
std::string FakeRelay::url() const { return impl_->base_url(); }
std::string FakeRelay::ws_url() const {
  return std::string(tls() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + "/@vardune/ws";
}
std::string FakeRelay::cert_pem() const { return impl_->cert_pem; }
RelayLog& FakeRelay::log() { return impl_->log; }

std::vector<TunnelView> FakeRelay::tunnels() const {
  // Returns a copy taken under the log's lock, so callers never see the mirror mid-update.
  return impl_->log.locked([&] { return impl_->mirror; });
}

std::optional<TunnelView> FakeRelay::tunnel(const std::string& id) const {
  for (auto& t : tunnels()) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

std::optional<TunnelView> FakeRelay::wait_for_tunnel(std::function<bool(const TunnelView&)> pred,
                                                     std::chrono::milliseconds timeout) const {
  // With no predicate it waits for the first tunnel with a live owner; matches are tried in id
  // order, and nullopt comes back on timeout.
  if (!pred) pred = [](const TunnelView& t) { return t.owner_link != 0; };
  std::optional<TunnelView> found;
  impl_->log.wait_until(
      [&] {
        for (const auto& t : impl_->mirror) {
          if (pred(t)) {
            found = t;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

void FakeRelay::run_on_relay_thread(const std::function<void()>& f) { impl_->run_io(f); }

void FakeRelay::set_replace_on_resume(bool on) {
  // Every setter runs on the relay thread, so these fields are only ever touched there.
  impl_->run_io([&] { impl_->options.replace_on_resume = on; });
}

void FakeRelay::refuse_registrations(int count, std::string code, std::string message) {
  // Counts follow Refusal::take: a negative count refuses every attempt until it is set again.
  impl_->run_io([&] { impl_->refuse_register = {count, code, message}; });
}

void FakeRelay::refuse_joins(int count, std::string code, std::string message) {
  impl_->run_io([&] { impl_->refuse_join = {count, code, message}; });
}

void FakeRelay::set_handshake_status(int status) {
  impl_->run_io([&] { impl_->handshake_status = status; });
}

void FakeRelay::drop_connections() {
  impl_->run_io([&] {
    ++impl_->drops;
    // Links are aborted from a copy of the table, and `drops` records how many times the test did
    // this.
    for (auto& [id, link] : std::map(impl_->links)) link->abort("dropped by the test");
    impl_->silence.changed.notify();  // handshakes held by a silent relay end too
  });
}

void FakeRelay::set_silent(bool on) {
  impl_->run_io([&] {
    impl_->silence.on = on;
    impl_->silence.changed.notify();
  });
}

void FakeRelay::stop_reading(std::chrono::milliseconds ping_every) {
  impl_->run_io([&] {
    for (auto& [id, link] : impl_->links) link->stop_reading(ping_every);
  });
}

bool FakeRelay::send_to_owner(const std::string& tunnel_id, const std::string& text) {
  // False when the tunnel is unknown or has no owner that is up.
  return impl_->run_io([&] {
    auto tunnel = impl_->find_tunnel(tunnel_id);
    auto owner = tunnel ? tunnel->owner.lock() : nullptr;
    if (!owner || owner->down()) return false;
    owner->send_text(text);
    return true;
  });
}

int FakeRelay::send_to_joiners(const std::string& tunnel_id, const std::string& text) {
  // Returns how many joiner links of the tunnel, still up, were sent the text.
  return impl_->run_io([&] {
    int sent = 0;
    for (auto& [id, link] : impl_->links) {
      if (link->role == Role::kJoiner && link->tunnel_id == tunnel_id && !link->down()) {
        link->send_text(text);
        ++sent;
      }
    }
    return sent;
  });
}

// Waits up to kWaitDefault for the link's kUpgraded or kClosed event; callers ignore the result
// and check the link table themselves.
bool FakeRelay::Impl::await_link(int link_id) {
  // A link known from its handshake may still be finishing its upgrade.
  return log.wait_until(
      [&] {
        return std::any_of(log_events_unlocked().begin(), log_events_unlocked().end(), [&](const RelayEvent& e) {
          return e.link == link_id && (e.kind == RelayEvent::Kind::kUpgraded || e.kind == RelayEvent::Kind::kClosed);
        });
      },
      kWaitDefault);
}

// Returns false when the link is not in the table or is down after the wait.
bool FakeRelay::send_raw(int link_id, bool text, std::string message) {
  impl_->await_link(link_id);
  return impl_->run_io([&] {
    auto it = impl_->links.find(link_id);
    if (it == impl_->links.end() || it->second->down()) return false;
    it->second->send_raw(WsMessage{text, std::move(message)});
    return true;
  });
}

// Same checks as send_raw before the link's close is started.
bool FakeRelay::close_link(int link_id) {
  impl_->await_link(link_id);
  return impl_->run_io([&] {
    auto it = impl_->links.find(link_id);
    if (it == impl_->links.end() || it->second->down()) return false;
    it->second->close();
    return true;
  });
}

}  // namespace vardune::fake
