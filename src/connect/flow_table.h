// The UDP flows of a joined share: one per local peer (source address and port), each with the
// writer of its stream and the instant of its last datagram either way. The relay task inserts
// and sweeps; each flow's task removes its own entry when its stream ends.
//
// Locks: the table's mutex, then a flow's activity mutex where both are held; neither is held
// across a wait (the sweep hands the removed flows back to be closed outside the lock).
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vardune::connect {

using FlowClock = std::chrono::steady_clock;

/// The instant of a flow's last datagram, shared by the table entry and the flow's task.
class FlowActivity {
 public:
  explicit FlowActivity(FlowClock::time_point now) : last_(now) {}
  void touch(FlowClock::time_point now) {
    std::lock_guard lock(mu_);
    last_ = now;
  }
  FlowClock::time_point last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  FlowClock::time_point last_;
};

/// Peers are told apart by address (IPv4 and IPv6 differ; an IPv6 scope id counts) and port.
struct PeerHash {
  std::size_t operator()(const boost::asio::ip::udp::endpoint& peer) const {
    const auto address = peer.address();
    std::size_t h = std::hash<unsigned short>()(peer.port());
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    if (address.is_v4()) {
      mix(address.to_v4().to_uint());
    } else {
      const auto v6 = address.to_v6();
      const auto bytes = v6.to_bytes();
      std::uint64_t halves[2];
      std::memcpy(halves, bytes.data(), sizeof halves);
      mix(halves[0]);
      mix(halves[1]);
      mix(v6.scope_id());
    }
    return h;
  }
};

/// `Writer` is the stream's sending half (mux::StreamWriter in the program; anything copyable
/// in tests).
template <class Writer>
class BasicFlowTable {
 public:
  using Peer = boost::asio::ip::udp::endpoint;

  struct Flow {
    Writer writer;
    std::shared_ptr<FlowActivity> activity;
  };

  /// The writer of `peer`'s flow, with its activity refreshed to `now`; nothing without a flow.
  std::optional<Writer> touch(const Peer& peer, FlowClock::time_point now) {
    std::lock_guard lock(mu_);
    const auto it = flows_.find(peer);
    if (it == flows_.end()) return std::nullopt;
    it->second.activity->touch(now);
    return it->second.writer;
  }

  /// Enters a new flow for `peer`, replacing any earlier one.
  void insert(const Peer& peer, Flow flow) {
    std::lock_guard lock(mu_);
    flows_.insert_or_assign(peer, std::move(flow));
  }

  /// Removes `peer`'s flow only when it is the one whose activity is `owner`: a flow task that
  /// ends late must not take a newer flow of the same peer with it. True when removed.
  bool remove(const Peer& peer, const FlowActivity* owner) {
    std::lock_guard lock(mu_);
    const auto it = flows_.find(peer);
    if (it == flows_.end() || it->second.activity.get() != owner) return false;
    flows_.erase(it);
    return true;
  }

  /// Takes out every flow idle for more than `limit` at `now` (exactly `limit` stays), for the
  /// caller to close outside the lock.
  std::vector<Flow> sweep(FlowClock::time_point now, FlowClock::duration limit) {
    std::vector<Flow> idle;
    std::lock_guard lock(mu_);
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (now - it->second.activity->last() > limit) {
        idle.push_back(std::move(it->second));
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
    return idle;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return flows_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<Peer, Flow, PeerHash> flows_;
};

}  // namespace vardune::connect
