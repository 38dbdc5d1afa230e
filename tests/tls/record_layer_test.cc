// The TLS record loop without sockets: a client session against a server of the TLS library's
// own, ciphertext moved between them by hand (support/memory_tls.h), so that every split, batch
// and ending is exact.
#include "tls/record_layer.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/heap_usage.h"
#include "support/memory_tls.h"
#include "support/own_records.h"

namespace vardune::tls {
namespace {

using Step = RecordLayer::Step;
using fake::joined;

// Bytes that differ from message to message and from place to place, so that a byte out of
// order or out of place shows.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 7919) % 251);
  return s;
}


// Application data records in a run of TLS records.
int count_data_records(std::string_view run) {
  int records = 0;
  while (run.size() >= 5) {
    const std::size_t length = static_cast<unsigned char>(run[3]) << 8 | static_cast<unsigned char>(run[4]);
    if (run[0] == 23) ++records;
    run.remove_prefix(std::min(run.size(), 5 + length));
  }
  return records;
}

struct Session : fake::MemoryTlsSession {
  using MemoryTlsSession::MemoryTlsSession;

  /// Opens everything the feed holds, `room` bytes at a time; the step that ended it.
  Step open_all(std::string& into, std::size_t room) {
    std::string buffer(room, '\0');
    for (;;) {
      std::size_t n = 0;
      const Step step = client->open(buffer.data(), room, n);
      into.append(buffer.data(), n);
      if (step != Step::kDone) return step;
    }
  }
};

// Every record of a batch but its last is full: a terminator that passes records on one by one
// pays a read and a write for each, and a frame's few-byte tail cost one of its own.
TEST(RecordLayerTest, ABatchCrossesWholeAndInOrderAndSmallMessagesShareRecords) {
  struct Case {
    std::vector<std::size_t> sizes;
    int records;
    const char* why;
  } cases[] = {
      {std::vector<std::size_t>(50, 100), 1, "fifty control-sized messages in one record"},
      {{70000}, 5, "a frame is cut into full records and one for its tail"},
      {{15, 70000, 3}, 5, "small pieces share records with the frame's head and tail, in order"},
      {{65559, 65559, 65559}, 13, "a frame's tail shares a record with the next frame's head"},
      {{16384, 16385}, 3, "a record's worth or more is sealed where it lies"},
      {{10000, 10000}, 2, "two that fill more than one record"},
      {{16384, 16384}, 2, "whole records stay whole"},
  };
  for (const auto& c : cases) {
    Session s;
    ASSERT_TRUE(s.connect()) << c.why;
    std::string sent;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string message = pattern(c.sizes[i], static_cast<int>(i));
      ASSERT_EQ(s.client->seal(message), Step::kDone) << c.why;
      sent += message;
    }
    const std::string run = joined(s.client->take_output());
    EXPECT_EQ(count_data_records(run), c.records) << c.why;
    s.server.take(run);
    EXPECT_EQ(s.server.read(), sent) << c.why;
  }
}

TEST(RecordLayerTest, RecordsSplitAcrossReadsArriveWhole) {
  // A TLS 1.3 record of 16 KiB of data: header, data, content type, tag.
  constexpr std::size_t kFullRecord = 5 + 16384 + 1 + 16;
  struct Case {
    std::size_t most;  // bytes per read of the source
    std::size_t room;  // bytes per open
    const char* why;
  } cases[] = {
      {1, 65536, "one byte at a time"},
      {5, 4096, "a header per read"},
      {6, 1, "a header and a byte, opened a byte at a time"},
      {4096, 7, "reads that end inside records"},
      {kFullRecord, 65536, "exactly one record per read"},
      {kFullRecord + 1, 65536, "a record and the next one's first byte"},
      {std::numeric_limits<std::size_t>::max(), 65536, "everything at once"},
  };
  const std::vector<std::string> messages = {pattern(40000, 1), pattern(1, 2), pattern(20000, 3)};
  for (const auto& c : cases) {
    Session s;
    s.feed.most = c.most;
    ASSERT_TRUE(s.connect()) << c.why;
    std::string sent;
    for (const auto& m : messages) {
      ASSERT_TRUE(s.server.write(m));
      sent += m;
    }
    s.feed.bytes += s.server.drain();
    std::string got;
    EXPECT_EQ(s.open_all(got, c.room), Step::kWantInput) << c.why;
    EXPECT_TRUE(s.feed.drained()) << c.why;
    EXPECT_EQ(got.size(), sent.size()) << c.why;
    EXPECT_TRUE(got == sent) << c.why;
  }
}

TEST(RecordLayerTest, HowTheServersSideEndsShowsAfterItsData) {
  struct Case {
    bool close_notify;
    Step end;
    const char* why;
  } cases[] = {
      {true, Step::kClosed, "close_notify: an orderly end"},
      {false, Step::kFailed, "the bytes stop without it: a cut connection, never a clean end"},
  };
  for (const auto& c : cases) {
    Session s;
    ASSERT_TRUE(s.connect()) << c.why;
    ASSERT_TRUE(s.server.write("last words"));
    if (c.close_notify) s.server.close();
    s.feed.bytes += s.server.drain();
    s.feed.ended = true;
    std::string got;
    EXPECT_EQ(s.open_all(got, 4096), c.end) << c.why;
    EXPECT_EQ(got, "last words") << c.why;
    EXPECT_EQ(s.client->peer_closed(), c.close_notify) << c.why;
  }
}

TEST(RecordLayerTest, ATamperedRecordBreaksTheSession) {
  Session s;
  ASSERT_TRUE(s.connect());
  std::string got;
  ASSERT_EQ(s.open_all(got, 4096), Step::kWantInput);  // the server's session tickets
  ASSERT_TRUE(s.server.write("genuine"));
  std::string record = s.server.drain();
  record[record.size() - 3] ^= 1;  // inside the tag
  s.feed.bytes += record;
  EXPECT_EQ(s.open_all(got, 4096), Step::kFailed);
  EXPECT_EQ(got, "");
  EXPECT_EQ(s.client->error().message(), "decryption failed or bad record mac (SSL routines)");
  EXPECT_EQ(s.client->seal("more"), Step::kFailed) << "a broken session seals nothing";
}

// What the server says and what no TLS 1.3 server sends after its handshake end the session with
// the library's own error, with the data before them handed out first.
TEST(RecordLayerTest, WhatEndsASessionIsNamed) {
  struct Case {
    std::string after;  // bytes after the genuine record; empty: the server's own alert instead
    const char* error;
  } cases[] = {
      {"", "sslv3 alert bad record mac (SSL routines)"},
      {std::string("\x16\x03\x03\x00\x05hello", 10), "bad record type (SSL routines)"},
      {std::string("\x17\x03\x01\x00\x11", 5) + std::string(17, 'x'), "wrong version number (SSL routines)"},
      {std::string("\x17\x03\x03\x00\x0f", 5) + std::string(15, 'x'), "decryption failed or bad record mac (SSL routines)"},
      {std::string("\x17\x03\x03\x41\x01", 5), "encrypted length too long (SSL routines)"},
  };
  for (const auto& c : cases) {
    Session s;
    ASSERT_TRUE(s.connect()) << c.error;
    ASSERT_TRUE(s.server.write("before"));
    s.feed.bytes += s.server.drain();
    if (c.after.empty()) {
      // A record of ours the server cannot read: it answers with a fatal alert.
      ASSERT_EQ(s.client->seal("spoilt"), Step::kDone);
      std::string run = joined(s.client->take_output());
      run[run.size() - 3] ^= 1;
      s.server.take(run);
      (void)s.server.read();
      s.feed.bytes += s.server.drain();
    } else {
      s.feed.bytes += c.after;
    }
    std::string got;
    EXPECT_EQ(s.open_all(got, 4096), Step::kFailed) << c.error;
    EXPECT_EQ(got, "before") << c.error;
    EXPECT_EQ(s.client->error().message(), c.error);
    EXPECT_FALSE(s.client->peer_closed()) << c.error;
  }
}

// Records that the TLS library must refuse, from a server that seals its own: each ends the
// session with the library's error, after the data that came before it, and the library's alert
// is left for the server, which reads why.
TEST(RecordLayerTest, RecordsTheLibraryRefusesEndTheSessionWithItsAlert) {
  using fake::OwnRecords;
  struct Case {
    const char* error;  // the client's
    const char* alert;  // the server's, on reading the client's alert
  } cases[] = {
      {"data length too long (SSL routines)", "tlsv1 alert record overflow (SSL routines)"},
      {"mixed handshake and non handshake data (SSL routines)", "sslv3 alert unexpected message (SSL routines)"},
      {"bad length (SSL routines)", "sslv3 alert unexpected message (SSL routines)"},
      {"decryption failed or bad record mac (SSL routines)", "sslv3 alert bad record mac (SSL routines)"},
  };
  ASSERT_EQ(std::size(cases), fake::refused_records().size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& refused = fake::refused_records()[i];
    SCOPED_TRACE(refused.name);
    Session s(true);
    ASSERT_TRUE(s.connect());
    auto records = OwnRecords::take(s.server.native());
    ASSERT_TRUE(records);
    // One after the other: each takes the next sequence number.
    s.feed.bytes += records->seal(OwnRecords::kData, "before");
    s.feed.bytes += refused.seal(*records);
    s.feed.bytes += records->seal(OwnRecords::kData, "after");
    std::string got;
    EXPECT_EQ(s.open_all(got, 65536), Step::kFailed);
    EXPECT_EQ(got, "before");
    EXPECT_EQ(s.client->error().message(), c.error);
    ASSERT_TRUE(s.client->has_output()) << "no alert";
    s.server.take(joined(s.client->take_output()));
    EXPECT_EQ(s.server.read(), "");
    EXPECT_EQ(s.server.error(), c.alert);
    EXPECT_EQ(s.client->seal("more"), Step::kFailed) << "a broken session seals nothing";
  }
}

TEST(RecordLayerTest, OurCloseNotifyFollowsTheLastBytesAndEndsSealing) {
  Session s;
  ASSERT_TRUE(s.connect());
  ASSERT_EQ(s.client->seal("bye"), Step::kDone);
  s.client->close();
  s.server.take(joined(s.client->take_output()));
  bool closed = false;
  EXPECT_EQ(s.server.read(&closed), "bye") << "the gathered bytes went out before close_notify";
  EXPECT_TRUE(closed);
  EXPECT_EQ(s.client->seal("after"), Step::kFailed);
}

// Whatever suite the server chooses, and over TLS 1.2, batches cross whole in full records.
TEST(RecordLayerTest, EverySuiteTheServerMayChooseIsReadByIt) {
  struct Case {
    const char* suite;  // TLS 1.3 suites the server allows; null: the server speaks TLS 1.2 only
  } cases[] = {
      {"TLS_AES_128_GCM_SHA256"},
      {"TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256"},
      {nullptr},
  };
  for (const auto& c : cases) {
    const std::string name = c.suite ? c.suite : "TLS 1.2";
    Session s;
    if (c.suite) {
      ASSERT_EQ(SSL_set_ciphersuites(s.server.native(), c.suite), 1);
    } else {
      ASSERT_EQ(SSL_set_max_proto_version(s.server.native(), TLS1_2_VERSION), 1);
    }
    ASSERT_TRUE(s.connect()) << name;
    std::string sent;
    for (std::size_t size : {1, 16384, 65559, 3, 100000}) {
      const std::string message = pattern(size, static_cast<int>(size));
      ASSERT_EQ(s.client->seal(message), Step::kDone) << name;
      sent += message;
    }
    const std::string run = joined(s.client->take_output());
    EXPECT_EQ(count_data_records(run), 12) << name;
    s.server.take(run);
    EXPECT_TRUE(s.server.read() == sent) << name;
    ASSERT_TRUE(s.server.write("and back"));
    s.feed.bytes += s.server.drain();
    std::string got;
    EXPECT_EQ(s.open_all(got, 4096), Step::kWantInput) << name;
    EXPECT_EQ(got, "and back") << name;
    s.client->close();
    s.server.take(joined(s.client->take_output()));
    bool closed = false;
    EXPECT_EQ(s.server.read(&closed), "") << name;
    EXPECT_TRUE(closed) << name;
  }
}

// A server may change its sending keys at any time and ask for new keys of ours: our next record
// must come under new keys, announced by our own KeyUpdate before it, or the server cannot read
// it. One that asks for nothing must get nothing.
TEST(RecordLayerTest, TheServersKeyUpdatesAreFollowed) {
  struct Case {
    int type;
    int our_updates;  // records of ours as small as a KeyUpdate after it
  } cases[] = {
      {SSL_KEY_UPDATE_REQUESTED, 1},
      {SSL_KEY_UPDATE_NOT_REQUESTED, 0},
  };
  for (const auto& c : cases) {
    Session s;
    ASSERT_TRUE(s.connect());
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(SSL_key_update(s.server.native(), c.type), 1);
      ASSERT_TRUE(s.server.write("news " + std::to_string(round)));
      s.feed.bytes += s.server.drain();
      std::string got;
      ASSERT_EQ(s.open_all(got, 4096), Step::kWantInput) << c.type;
      EXPECT_EQ(got, "news " + std::to_string(round)) << c.type;
      const std::string reply = pattern(40000, round);
      ASSERT_EQ(s.client->seal(reply), Step::kDone) << c.type;
      const std::string run = joined(s.client->take_output());
      // Every record of TLS 1.3 is application data on the outside; a KeyUpdate shows by its size
      // (5 bytes of plaintext).
      int small = 0;
      for (std::string_view rest = run; rest.size() >= 5;) {
        const std::size_t length = static_cast<unsigned char>(rest[3]) << 8 | static_cast<unsigned char>(rest[4]);
        if (length == 5 + 1 + 16) ++small;
        rest.remove_prefix(std::min(rest.size(), 5 + length));
      }
      EXPECT_EQ(small, c.our_updates) << c.type;
      s.server.take(run);
      EXPECT_TRUE(s.server.read() == reply) << c.type << " round " << round;
    }
  }
}

// A server may ask for answers (a key update's, the warning that declines a renegotiation) faster
// than a connection that stopped reading takes them. Opening stops while more than kHeldOutput
// waits, so a flood holds no more than that; once the output is taken, every request is answered
// and every byte between them arrives.
TEST(RecordLayerTest, AnswersToAFloodOfRequestsWaitBoundedWhileNothingIsSent) {
  constexpr int kRequests = 10000;
  struct Case {
    const char* what;
    int max_version;
    // Makes the server ask for one answer and send one byte after it.
    std::function<bool(SSL*)> ask;
    std::size_t answer;         // an answer's record on the wire
    int deferred;               // answers that wait for the next record either way
    const char* server_reads;  // the server's error on reading the answers
  } cases[] = {
      // The library answers a key update request once it reads or writes the next record.
      {"TLS 1.3 key updates that ask for ours", TLS1_3_VERSION,
       [](SSL* server) { return SSL_key_update(server, SSL_KEY_UPDATE_REQUESTED) == 1; },
       5 + 5 + 1 + 16,  // our KeyUpdate, its type, the tag
       1, ""},
      // The library's own server takes the first refusal as the end of the session.
      {"TLS 1.2 requests to renegotiate", TLS1_2_VERSION,
       [](SSL* server) { return SSL_renegotiate(server) == 1 && SSL_do_handshake(server) == 1; },
       5 + 8 + 2 + 16,  // the explicit nonce, the warning, the tag
       0, "no renegotiation (SSL routines)"},
  };
  // What one open may add beyond the limit: the answer to the record it had begun.
  constexpr std::size_t kSlack = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    ASSERT_EQ(SSL_set_max_proto_version(s.server.native(), c.max_version), 1);
    ASSERT_TRUE(s.connect());
    std::string got;
    ASSERT_EQ(s.open_all(got, 4096), Step::kWantInput);  // the server's session tickets
    std::string sent;
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_TRUE(c.ask(s.server.native())) << "request " << i;
      const std::string byte(1, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(s.server.write(byte)) << "request " << i;
      sent += byte;
      s.feed.bytes += s.server.drain();
    }

    // Nothing taken: opening stops with the output at the limit.
    EXPECT_EQ(s.open_all(got, 65536), Step::kWantToSend);
    EXPECT_GT(s.client->output_size(), RecordLayer::kHeldOutput);
    EXPECT_LE(s.client->output_size(), RecordLayer::kHeldOutput + kSlack);
    EXPECT_LT(got.size(), sent.size());
    EXPECT_EQ(s.open_all(got, 65536), Step::kWantToSend) << "it stays stopped until the output is taken";

    // Taken as it comes: everything is opened, and the server reads every answer.
    std::string answers;
    std::size_t most = 0;
    for (;;) {
      const Step step = s.open_all(got, 65536);
      most = std::max(most, s.client->output_size());
      answers += joined(s.client->take_output());
      if (step != Step::kWantToSend) {
        EXPECT_EQ(step, Step::kWantInput);
        break;
      }
    }
    EXPECT_LE(most, RecordLayer::kHeldOutput + kSlack);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(answers.size(), (kRequests - c.deferred) * c.answer) << "one answer to each request";
    s.server.take(answers);
    EXPECT_EQ(s.server.read(), "");
    EXPECT_EQ(s.server.error(), c.server_reads);
    if (*c.server_reads == '\0') {
      ASSERT_EQ(s.client->seal("still here"), Step::kDone);
      s.server.take(joined(s.client->take_output()));
      EXPECT_EQ(s.server.read(), "still here");
    }
  }
}

// A session breaks where the server's bytes break it, and that stays the reason: a piece of ours
// that was waiting to share a record is dropped, not offered to the library after the failure,
// and only the alert goes out.
TEST(RecordLayerTest, ABrokenSessionKeepsItsFirstErrorAndDropsWhatWaited) {
  Session s;
  ASSERT_TRUE(s.connect());
  std::string got;
  ASSERT_EQ(s.open_all(got, 4096), Step::kWantInput);  // the server's session tickets
  ASSERT_EQ(s.client->seal("waiting to share a record"), Step::kDone);
  ASSERT_TRUE(s.server.write("genuine"));
  std::string record = s.server.drain();
  record[record.size() - 3] ^= 1;  // inside the tag
  s.feed.bytes += record;
  EXPECT_EQ(s.open_all(got, 4096), Step::kFailed);
  const std::string first = s.client->error().message();
  EXPECT_EQ(first, "decryption failed or bad record mac (SSL routines)");
  const std::string out = joined(s.client->take_output());
  EXPECT_EQ(s.client->error().message(), first) << "taking the output kept the reason";
  // TLS 1.3 hides every record's type: the alert shows by its size (2 bytes, its type, its tag).
  EXPECT_EQ(out.size(), 5u + 2 + 1 + 16) << "only the alert, the waiting piece not sealed";
  s.server.take(out);
  EXPECT_EQ(s.server.read(), "");
  EXPECT_EQ(s.server.error(), "sslv3 alert bad record mac (SSL routines)") << "the alert went out";
  EXPECT_EQ(s.client->seal("more"), Step::kFailed);
  EXPECT_EQ(s.client->error().message(), first);
}

// A record buffer is 16 KiB or more each way; thousands of idle relay connections must not each
// keep theirs. What a client session holds once its traffic is read shows when it is freed.
TEST(RecordLayerTest, IdleSessionsKeepNoRecordBuffers) {
  constexpr int kSessions = 32;
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(std::make_unique<Session>());
    Session& s = *sessions.back();
    ASSERT_TRUE(s.connect());
    // Both ways, several records each, the last one arriving in two parts: the buffers are
    // taken, and must be given back once everything has been read.
    ASSERT_EQ(s.client->seal(pattern(100000, 1)), Step::kDone);
    s.server.take(joined(s.client->take_output()));
    ASSERT_EQ(s.server.read().size(), 100000u);
    ASSERT_TRUE(s.server.write(pattern(100000, 2)));
    const std::string reply = s.server.drain();
    s.feed.bytes += reply.substr(0, reply.size() - 100);
    std::string got;
    ASSERT_EQ(s.open_all(got, 65536), Step::kWantInput);
    s.feed.bytes += reply.substr(reply.size() - 100);
    ASSERT_EQ(s.open_all(got, 65536), Step::kWantInput);
    ASSERT_EQ(got.size(), 100000u);
    s.feed.forget();
  }
  const auto idle = testing::heap_in_use();
  if (!idle) GTEST_SKIP() << "no count of the heap here";
  for (auto& s : sessions) s->client.reset();
  const auto freed = testing::heap_in_use();
  ASSERT_TRUE(freed);
  const double per_session = (static_cast<double>(*idle) - static_cast<double>(*freed)) / kSessions;
  // The session itself (9 KiB), its keys and the server's certificate: about 17 KiB; 34 with a read
  // buffer kept.
  EXPECT_LT(per_session, 24 * 1024) << "bytes an idle client session keeps";
}

}  // namespace
}  // namespace vardune::tls
