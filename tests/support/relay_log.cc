/*
 * Records the fake relay's events and websocket handshakes under one mutex, so test threads can
 * read snapshots or block until a condition holds. add and add_handshake append under the lock,
 * then wake every waiter on changed_. The wait_* methods run their predicates with the mutex held,
 * which lets them read events_ and handshakes_ directly. Text queries filter by the JSON "type"
 * field; frame queries filter by frame type and link.
 */
#include <nlohmann/json.hpp>

#include "support/fake_relay.h"

namespace vardune::fake {

namespace {

// Folds only ASCII A-Z, so any other bytes must match exactly; Handshake::header uses it to
// compare header names.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool has_type(const std::string& text, std::string_view type) {
  // An empty type matches every text, even one that is not JSON.
  if (type.empty()) return true;
  // With exceptions off, text that is not JSON parses to a discarded value, which fails the
  // is_object check below.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  auto it = j.find("type");
  return it != j.end() && it->is_string() && it->get<std::string>() == type;
}

std::vector<std::string> texts(const std::vector<RelayEvent>& events, RelayEvent::Kind kind,
                               std::string_view type) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.kind == kind && has_type(e.text, type)) out.push_back(e.text);
  }
  return out;
}

}  // namespace

std::optional<std::string> Handshake::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // When a header name repeats, the first one wins.
    if (ieq(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<RelayEvent> RelayLog::events() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it after the lock is released.
  return events_;
}

std::vector<Handshake> RelayLog::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

std::vector<std::string> RelayLog::texts_in(std::string_view type) const {
  std::lock_guard lock(mutex_);
  return texts(events_, RelayEvent::Kind::kTextIn, type);
}

std::vector<std::string> RelayLog::texts_out(std::string_view type) const {
  std::lock_guard lock(mutex_);
  return texts(events_, RelayEvent::Kind::kTextOut, type);
}

std::vector<RelayEvent> RelayLog::frames_in(std::uint8_t type, int link) const {
  std::lock_guard lock(mutex_);
  std::vector<RelayEvent> out;
  for (const auto& e : events_) {
    // A link of 0 matches frames from any link.
    if (e.kind == RelayEvent::Kind::kFrameIn && e.frame_type == type && (link == 0 || e.link == link)) {
      out.push_back(e);
    }
  }
  return out;
}

bool RelayLog::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked before the first wait and after each wake-up, with mutex_ held; on
  // timeout this returns the predicate's last result.
  return changed_.wait_for(lock, timeout, pred);
}

bool RelayLog::wait_for(const std::function<bool(const Events&)>& pred,
                        std::chrono::milliseconds timeout) const {
  return wait_until([&] { return pred(events_); }, timeout);
}

std::optional<std::string> RelayLog::wait_for_text(std::string_view type, std::size_t nth,
                                                    std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  wait_until(
      [&] {
        std::size_t seen = 0;
        for (const auto& e : events_) {
          // nth counts from zero: with nth = 1, the second inbound text of that type is returned.
          if (e.kind == RelayEvent::Kind::kTextIn && has_type(e.text, type) && seen++ == nth) {
            found = e.text;
            return true;
          }
        }
        return false;
      },
      timeout);
  // Stays empty if the timeout passes first.
  return found;
}

std::optional<Handshake> RelayLog::wait_for_handshake(std::size_t nth,
                                                      std::chrono::milliseconds timeout) const {
  std::optional<Handshake> found;
  wait_until(
      [&] {
        // Needs nth + 1 handshakes: nth = 0 is satisfied by the first one.
        if (handshakes_.size() <= nth) return false;
        found = handshakes_[nth];
        return true;
      },
      timeout);
  return found;
}

std::optional<int> RelayLog::wait_for_link(std::size_t nth, std::chrono::milliseconds timeout) const {
  std::optional<int> found;
  wait_until(
      [&] {
        std::size_t seen = 0;
        for (const auto& e : events_) {
          if (e.kind == RelayEvent::Kind::kUpgraded && seen++ == nth) {
            found = e.link;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

bool RelayLog::wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const Events& events) {
        // Counts every close since the last clear(), so waiting for 2 is satisfied by 3.
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const RelayEvent& e) {
                 return e.kind == RelayEvent::Kind::kClosed;
               })) >= count;
      },
      timeout);
}

void RelayLog::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  handshakes_.clear();
}

void RelayLog::add(RelayEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

void RelayLog::add_handshake(Handshake handshake) {
  {
    std::lock_guard lock(mutex_);
    handshakes_.push_back(std::move(handshake));
  }
  changed_.notify_all();
}

void RelayLog::touch() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

}  // namespace vardune::fake
