// The local end of a joined share: every local TCP connection becomes a "tcp" stream on the
// share's relay connection, bridged both ways; every local UDP peer becomes a flow, one "udp"
// stream that carries each datagram as one DATAGRAM frame in either direction.
//
// The accept task and the relay task keep the listener and the socket bound across relay
// connection losses: while the MuxSlot is empty, new TCP connections are accepted and reset at
// once (a client must never take that for an empty answer) and datagrams of peers without a
// flow are dropped. A local TCP connection that the program drops, as it ends or for any
// other reason, is reset as well (tcp::reset_when_dropped). Nothing here reports to the user;
// every failure (accept, open, send, receive) is dropped and the tasks carry on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "connect/flow_table.h"
#include "connect/mux_slot.h"
#include "mux/mux.h"

namespace vardune::connect {

using FlowTable = BasicFlowTable<mux::StreamWriter>;

/// Times of the UDP flows; tests shorten them.
struct FlowTimings {
  /// The relay task looks for idle flows this often, at fixed steps from its start.
  std::chrono::milliseconds sweep_period{10'000};
  /// A flow without a datagram either way for longer than this is closed at the next sweep.
  std::chrono::milliseconds idle_limit{60'000};
};

/// A peer's address as the relay is told it: "1.2.3.4:5", or "[::1]:5" ("[fe80::1%2]:5" with
/// a scope id).
std::string peer_text(const boost::asio::ip::address& address, unsigned short port);

/// Accepts local TCP connections until aborted; each one is served by a tcp_connection_task
/// of its own (never awaited) on the connection found in `slot`.
boost::asio::awaitable<void> accept_tcp_task(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<MuxSlot> slot);

/// Opens a "tcp" stream for `local` and bridges the two until both directions have ended. A
/// stream that cannot be opened resets the local connection.
boost::asio::awaitable<void> tcp_connection_task(boost::asio::ip::tcp::socket local,
                                                 boost::asio::ip::tcp::endpoint peer, std::shared_ptr<mux::Mux> mux);

/// Receives local datagrams until aborted and sends each on its peer's flow, opening the flow's
/// stream for the first datagram of a new peer; closes flows idle for too long.
boost::asio::awaitable<void> udp_relay_task(boost::asio::ip::udp::socket socket, std::shared_ptr<MuxSlot> slot,
                                            FlowTimings timings = {});

/// Delivers a flow's datagrams from the relay to `peer` until its stream ends, then removes the
/// flow from `table` (only if the entry is still this flow's).
boost::asio::awaitable<void> udp_flow_task(boost::asio::ip::udp::endpoint peer, mux::StreamReader reader,
                                           std::shared_ptr<FlowActivity> activity,
                                           std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                           std::shared_ptr<FlowTable> table);

}  // namespace vardune::connect
