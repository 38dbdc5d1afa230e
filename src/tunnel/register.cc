/*
 * Runs the owner's handshake on one new relay connection: wait for a place in the process-wide
 * opening gate, connect, then send "hello" and "register" and wait for each reply. Each step hands
 * back its first error as it is. Only a complete exchange moves the connection's mux and control
 * and stream receivers into a Registration, together with the granted info and resume token.
 */
#include "tunnel/register.h"

#include "tunnel/opening.h"

namespace vardune::tunnel {

namespace asio = boost::asio;

asio::awaitable<Result<Registration>> register_tunnel(std::string url, std::optional<std::string> token,
                                                      bool accept_invalid_certs, spec::TunnelSpec spec, spec::TargetAddr target,
                                                      std::optional<std::string> resume,
                                                      std::optional<std::string> share, mux::MuxOptions options) {
  // Its own deadline (options.connect_timeout) starts once it is its turn, not while it waits.
  std::optional<OpeningGate::Turn> turn = co_await OpeningGate::process().enter();
  // The turn is empty only when the wait was cancelled, so nothing has been opened yet.
  if (!turn) co_return Error("cancelled");
  auto connection = co_await mux::connect(url, token, accept_invalid_certs, options);
  // The place is given back as soon as connect returns, whether it succeeded or failed. The next
  // waiter starts connecting while this handshake goes on, so the gate bounds only the opening
  // itself.
  turn->leave();
  if (!connection) co_return std::move(connection).error();
  auto& conn = *connection;

  // On any failure below `conn` is dropped, which closes the connection: nothing lingers.
  Status hello_sent = co_await conn.mux->send_json(hello_message("owner", token));
  if (!hello_sent) co_return std::move(hello_sent).error();
  Result<nlohmann::json> hello = co_await mux::expect(conn.control, "hello");
  if (!hello) co_return std::move(hello).error();

  nlohmann::json message = register_message(spec, target, resume, share);
  Status register_sent = co_await conn.mux->send_json(std::move(message));
  if (!register_sent) co_return std::move(register_sent).error();
  auto answer = co_await mux::expect(conn.control, "registered");
  if (!answer) co_return std::move(answer).error();
  auto granted = read_registered(*answer);
  if (!granted) co_return std::move(granted).error();

  Registration registration{std::move(conn.mux), std::move(conn.control), std::move(conn.incoming),
                            std::move(granted->info), std::move(granted->resume_token)};
  co_return registration;
}

}  // namespace vardune::tunnel
