// A stand-in for the relay server's HTTP API under "/@vardune/api", on 127.0.0.1 with a port
// of the system's choice, served by a thread of its own. Each path answers with the replies it
// was given, one per request and the last one again and again; a path may also be held
// unanswered. Every request is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardune::testing {

struct ApiReply {
  unsigned status = 200;
  std::string body;
  /// When set, a request whose Authorization header is not exactly this gets 401.
  std::optional<std::string> require_authorization;
  /// Further headers of the answer (a Location, say).
  std::vector<std::pair<std::string, std::string>> headers;
  /// When set, these bytes go out as they stand in place of the answer (status line, headers
  /// and body), and the server then closes the connection: what a broken or hostile server
  /// sends, such as a body cut short or a length that does not hold.
  std::optional<std::string> raw;
};

struct ApiRequest {
  std::string method;
  /// The path under "/@vardune/api", e.g. "/whoami"; the whole target when it is not under it.
  std::string path;
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::optional<std::string> user_agent;
  std::string body;
  std::chrono::steady_clock::time_point at;
};

struct FakeApiOptions {
  /// When set, the API is served over TLS with this certificate (PEM, the server's first) and
  /// key, and url() begins with "https://".
  std::string cert_pem;
  std::string key_pem;
};

class FakeApi {
 public:
  explicit FakeApi(FakeApiOptions options = {});
  ~FakeApi();
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  /// "http://127.0.0.1:{port}" ("https://" over TLS).
  std::string url() const;
  std::uint16_t port() const;

  void on(const std::string& path, std::vector<ApiReply> replies);
  void on(const std::string& path, ApiReply reply) { on(path, std::vector<ApiReply>{std::move(reply)}); }
  /// Requests to `path` get no answer while the server lives.
  void hang(const std::string& path);
  /// Requests to `path` wait, unanswered, until release(path); later ones are answered at once.
  void hold(const std::string& path);
  void release(const std::string& path);

  /// A server named "Test relay" 1.2.3 under "tunnels.test" whose /whoami accepts `token` as
  /// the account "ada" (401 for anything else).
  void serve_account(const std::string& token);

  std::vector<ApiRequest> requests() const;
  std::vector<ApiRequest> requests(std::string_view path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::string_view kTestServerInfo =
    R"({"name":"Test relay","version":"1.2.3","baseDomain":"tunnels.test"})";

}  // namespace vardune::testing
