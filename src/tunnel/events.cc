/*
 * Turns the relay's JSON control messages into the session's records without ever failing. Small
 * lookups return a member only when the message is an object holding it, and give a default or
 * nullopt when the member is missing or has another type. read_control switches on the exact
 * "type" string and hands "request" and "connection" messages to read_request_log and
 * read_connection_log, wrapping each result in a TunnelEvent. "bye" and "error" carry only text,
 * and any other type stays kIgnore.
 */
#include "tunnel/events.h"

namespace vardune::tunnel {

using nlohmann::json;

namespace {

// Returns null both for a non-object and for a missing key, so every caller tests one pointer.
const json* member(const json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  return it == message.end() ? nullptr : &*it;
}

// A present member of another type also gives the fallback, so a number where text is expected
// reads as empty text.
std::string text_or(const json& message, const char* key, std::string fallback = {}) {
  const json* v = member(message, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

std::optional<std::string> optional_text(const json& message, const char* key) {
  const json* v = member(message, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// A non-negative JSON integer; floats, negatives and other types count as absent.
std::optional<std::uint64_t> count(const json& message, const char* key) {
  const json* v = member(message, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A signed integer is accepted only at zero or above: -5 gives nullopt and so the caller's
  // default 0, while a signed 5 comes back as 5.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

RequestLog read_request_log(const json& message) {
  RequestLog log;
  log.kind = text_or(message, "kind");
  log.method = text_or(message, "method");
  log.path = text_or(message, "path");
  // The modulo keeps the value in range before the narrowing cast, e.g. 65736 becomes 200; a
  // missing or negative status gives 0.
  log.status = static_cast<std::uint16_t>(count(message, "status").value_or(0) % 65536);
  log.duration = count(message, "duration").value_or(0);
  log.ip = text_or(message, "ip");
  log.country = optional_text(message, "country");
  log.org = optional_text(message, "org");
  // A flags member that is not an array leaves the list empty, and non-string items inside it are
  // skipped.
  if (const json* flags = member(message, "flags"); flags && flags->is_array()) {
    for (const auto& f : *flags) {
      if (f.is_string()) log.flags.push_back(f.get<std::string>());
    }
  }
  return log;
}

ConnectionLog read_connection_log(const json& message) {
  ConnectionLog log;
  // A missing or null detail leaves the label absent; any other detail yields a label, e.g. name
  // "db" with info "eu" gives "db eu", and info alone gives " eu".
  if (const json* detail = member(message, "detail"); detail && !detail->is_null()) {
    std::string name = text_or(*detail, "name");
    if (auto info = optional_text(*detail, "info")) {
      log.label = name + " " + *info;
    } else {
      log.label = std::move(name);
    }
  }
  log.key = text_or(message, "key");
  const json* event = member(message, "event");
  // Only the exact string "open" marks an opening; a missing or different event counts as a
  // closing.
  log.open = event && event->is_string() && event->get<std::string>() == "open";
  log.protocol = text_or(message, "protocol");
  log.ip = text_or(message, "ip");
  log.country = optional_text(message, "country");
  log.org = optional_text(message, "org");
  log.bytes_in = count(message, "bytesIn").value_or(0);
  log.bytes_out = count(message, "bytesOut").value_or(0);
  log.duration = count(message, "duration").value_or(0);
  log.reason = optional_text(message, "reason");
  return log;
}

ControlAction read_control(const json& message) {
  ControlAction action;
  const json* type = member(message, "type");
  // A non-object message or a non-string type leaves the default kIgnore action.
  if (!type || !type->is_string()) return action;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "access") {
    action.kind = ControlAction::Kind::kEvent;
    action.event = TunnelEvent::Access{text_or(message, "access", "open to anyone")};
  } else if (t == "request") {
    action.kind = ControlAction::Kind::kEvent;
    action.event = TunnelEvent::Request{read_request_log(message)};
  } else if (t == "connection") {
    action.kind = ControlAction::Kind::kEvent;
    action.event = TunnelEvent::Connection{read_connection_log(message)};
  } else if (t == "bye") {
    action.kind = ControlAction::Kind::kBye;
    // Both "bye" and "error" fall back to fixed texts when their reason or message member is
    // missing or not a string.
    action.text = text_or(message, "reason", "closed by the server");
  } else if (t == "error") {
    action.kind = ControlAction::Kind::kError;
    action.text = text_or(message, "message", "unknown error");
  }
  return action;
}

}  // namespace vardune::tunnel
