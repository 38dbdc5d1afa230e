// Reading the relay's messages about a registered tunnel, and the reconnection waits.
#include "tunnel/events.h"

#include <gtest/gtest.h>

#include "tunnel/backoff.h"

namespace vardune::tunnel {
namespace {

using nlohmann::json;

// Each case parses one relay message and compares the whole RequestLog, so a member that is
// absent, null, of the wrong type or out of range must come back as its empty default rather than
// as a partial value; the "type" member is not required.
TEST(ReadRequestLogTest, Members) {
  struct Case {
    const char* message;
    RequestLog expected;
    const char* why;
  };
  // In the last case the status 65537 comes back as 65537 - 65536 = 1, while a duration of 2^64-1
  // is kept whole; 404.0 and -5 are refused because status and duration must be non-negative
  // integers.
  const Case cases[] = {
      {R"({"type":"request","kind":"ws","method":"GET","path":"/a","status":101,"duration":12,"ip":"1.2.3.4",
          "country":"DE","org":"ACME","flags":["slow",1,"new"]})",
       {"ws", "GET", "/a", 101, 12, "1.2.3.4", "DE", "ACME", {"slow", "new"}},
       "every member; non-string flags skipped"},
      {R"({"type":"request"})", {}, "all absent"},
      {R"({"status":404.0,"duration":-5,"method":3,"country":null,"flags":"x"})", {}, "float, negative, mistyped"},
      {R"({"status":-1})", {}, "negative status"},
      {R"({"status":65537,"duration":18446744073709551615})",
       {"", "", "", 1, 18446744073709551615ull, "", {}, {}, {}},
       "status taken modulo 65536, duration up to 2^64-1"},
  };
  // json::parse would throw on bad text, so every message here is valid JSON and only its shape
  // varies.
  for (const auto& c : cases) EXPECT_EQ(read_request_log(json::parse(c.message)), c.expected) << c.why;
}

// The label joins detail.name and detail.info with one blank between them, and "open" sets the
// open flag only as that exact lowercase word.
TEST(ReadConnectionLogTest, Members) {
  struct Case {
    const char* message;
    ConnectionLog expected;
    const char* why;
  };
  const Case cases[] = {
      {R"({"detail":{"name":"ssh","info":"10.0.0.5"},"key":"k","event":"open","protocol":"tcp","ip":"1.1.1.1",
          "country":"FR","org":"O","bytesIn":10,"bytesOut":20,"duration":30,"reason":"closed"})",
       {"ssh 10.0.0.5", "k", true, "tcp", "1.1.1.1", "FR", "O", 10, 20, 30, "closed"},
       "every member"},
      {R"({"detail":{"info":"10.0.0.5"}})", {" 10.0.0.5"}, "info alone keeps its leading blank"},
      {R"({"detail":{"name":"ssh"}})", {"ssh"}, "name alone"},
      {R"({"detail":"ssh"})", {""}, "a detail that is no object gives an empty label"},
      {R"({"detail":null,"event":"close"})", {}, "null detail: no label; close is not open"},
      {R"({"event":"OPEN","bytesIn":1.5,"bytesOut":-1})", {}, "open matched exactly; bad counts are 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_connection_log(json::parse(c.message)), c.expected) << c.why;
}

// read_control picks the kind from the exact, case-sensitive "type" string. Defaults are used only
// when a member is absent, so an empty access or reason is kept. Any other type, a non-string
// type, or a message that is not an object is ignored, including a hello or registered that
// arrives after registration.
TEST(ReadControlTest, WhatTheSessionDoes) {
  using K = ControlAction::Kind;
  struct Case {
    const char* message;
    K kind;
    std::optional<TunnelEvent> event;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {R"({"type":"access","access":"password"})", K::kEvent, TunnelEvent::Access{"password"}, "", "access text"},
      {R"({"type":"access","access":""})", K::kEvent, TunnelEvent::Access{""}, "", "empty access kept"},
      {R"({"type":"access"})", K::kEvent, TunnelEvent::Access{"open to anyone"}, "", "access default"},
      {R"({"type":"request","method":"GET"})", K::kEvent, TunnelEvent::Request{{"", "GET"}}, "", "request"},
      {R"({"type":"connection","event":"open"})", K::kEvent, TunnelEvent::Connection{{{}, "", true}}, "",
       "connection"},
      {R"({"type":"bye","reason":"removed"})", K::kBye, {}, "removed", "bye with reason"},
      {R"({"type":"bye","reason":""})", K::kBye, {}, "", "empty reason kept"},
      {R"({"type":"bye"})", K::kBye, {}, "closed by the server", "bye without reason"},
      {R"({"type":"error","message":"tunnel removed","code":"gone"})", K::kError, {}, "tunnel removed",
       "error message, code not read"},
      {R"({"type":"error"})", K::kError, {}, "unknown error", "error without message"},
      {R"({"type":"Bye"})", K::kIgnore, {}, "", "type is case-sensitive"},
      {R"({"type":"hello"})", K::kIgnore, {}, "", "late hello"},
      {R"({"type":"registered","id":"x"})", K::kIgnore, {}, "", "late registered"},
      {R"({"type":5})", K::kIgnore, {}, "", "numeric type"},
      {R"([1,2])", K::kIgnore, {}, "", "not an object"},
  };
  // Kind, event and text are checked one by one, so a failing case shows which part is wrong.
  for (const auto& c : cases) {
    auto got = read_control(json::parse(c.message));
    EXPECT_EQ(got.kind, c.kind) << c.why;
    EXPECT_EQ(got.event, c.event) << c.why;
    EXPECT_EQ(got.text, c.text) << c.why;
  }
}

// Checking the first index, the last index and one in between pins the positions of Connecting,
// Reconnecting and Ended.
TEST(TunnelEventTest, VariantsKeepTheirOrder) {
  // Front-ends and the desktop forward events by index; the order is part of the contract.
  EXPECT_EQ(TunnelEvent(TunnelEvent::Connecting{}).value.index(), 0u);
  EXPECT_EQ(TunnelEvent(TunnelEvent::Reconnecting{}).value.index(), 7u);
  EXPECT_EQ(TunnelEvent(TunnelEvent::Ended{}).value.index(), 10u);
}

// Doubling 16 would give 32, so the sixth step and every step after it stays at the 30 s cap. One
// success brings the step back to 1.
TEST(BackoffTest, DoublesToThirtyAndResets) {
  Backoff b;
  std::vector<std::uint64_t> waits;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(b.secs());
    b.failed();
  }
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
  b.succeeded();
  EXPECT_EQ(b.secs(), 1u);
}

}  // namespace
}  // namespace vardune::tunnel
