#include "tls/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "base/ip_text.h"
#include "base/notify.h"
#include "base/task.h"
#include "platform/trust_store.h"

namespace vardune::tls {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

void init() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

namespace {

std::atomic<std::size_t> built{0};

}  // namespace

Result<std::shared_ptr<ssl::context>> client_config(bool accept_invalid_certs) {
  init();
  built.fetch_add(1);
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
    return Error("no usable cipher suites configured");
  if (accept_invalid_certs) {
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  } else {
    if (auto st = platform::add_system_roots(SSL_CTX_get_cert_store(native)); !st) return std::move(st).error();
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

namespace {

// Settings that decide what a relay configuration holds: whether every certificate passes, and
// where the trusted roots are read from besides the system's.
struct Settings {
  bool accept_invalid_certs = false;
  std::string cert_file;
  std::string cert_dir;
  auto operator<=>(const Settings&) const = default;
};

// The shared configuration of one set of settings, or the build of it that is under way.
struct Shared {
  std::shared_ptr<ssl::context> config;
  bool building = false;
  Notify done;  // a build ended, well or not
};

std::mutex shared_mu;

// Entries live as long as the process: a waiter may hold on to one.
Shared& shared_for(const Settings& settings) {
  static auto* table = new std::map<Settings, std::unique_ptr<Shared>>();
  std::lock_guard lock(shared_mu);
  auto& entry = (*table)[settings];
  if (!entry) entry = std::make_unique<Shared>();
  return *entry;
}

}  // namespace

std::size_t configs_built() { return built.load(); }

asio::awaitable<Result<std::shared_ptr<ssl::context>>> relay_config(bool accept_invalid_certs) {
  const platform::NamedRoots named = platform::named_roots();
  Shared& shared = shared_for({accept_invalid_certs, named.file, named.dir});
  std::optional<Result<std::shared_ptr<ssl::context>>> outcome;
  while (!outcome) {
    const auto seen = shared.done.epoch();
    bool build = false;
    {
      std::lock_guard lock(shared_mu);
      if (shared.config) outcome.emplace(shared.config);
      else if (!shared.building) build = shared.building = true;
    }
    if (build) {
      // Whatever ends this build (a failure, the runtime going away with it) lets the next caller
      // try again.
      struct Done {
        Shared& shared;
        std::shared_ptr<ssl::context> made;
        ~Done() {
          {
            std::lock_guard lock(shared_mu);
            shared.building = false;
            if (made) shared.config = made;
          }
          shared.done.notify_all();
        }
      } done{shared, nullptr};
      // Reading the trusted roots takes tens of milliseconds: not on a worker, whose connections
      // would all wait for it.
      auto made = co_await run_blocking([accept_invalid_certs] { return client_config(accept_invalid_certs); });
      if (made) done.made = *made;
      outcome.emplace(std::move(made));
    } else if (!outcome && !co_await shared.done.wait(seen)) {
      outcome.emplace(Error("cancelled"));
    }
  }
  co_return std::move(*outcome);
}

ServerName classify_server_name(std::string_view host) {
  // Only plain address text counts: Windows' own parser also takes "[::1]" and "127.1", which
  // are neither names nor addresses here.
  if (parse_ip_address(host)) return ServerName::kAddress;

  std::string_view name = host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return ServerName::kInvalid;
  bool all_numeric = true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return ServerName::kInvalid;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !alpha && c != '-' && c != '_') return ServerName::kInvalid;
      if (!digit) all_numeric = false;
    }
    start = end + 1;
  }
  // Dotted digits that do not form an address (e.g. 1.2.3.4.5) are no host name either.
  return all_numeric ? ServerName::kInvalid : ServerName::kDns;
}

Status name_server(SSL* ssl, const std::string& host, bool check_name) {
  switch (classify_server_name(host)) {
    case ServerName::kInvalid:
      return Error("invalid dns name");
    case ServerName::kDns:
      SSL_set_tlsext_host_name(ssl, host.c_str());
      if (check_name && SSL_set1_host(ssl, host.c_str()) != 1) return Error("invalid dns name");
      return Status{};
    case ServerName::kAddress:
      if (check_name && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
        return Error("invalid dns name");
      return Status{};
  }
  return Status{};
}

asio::awaitable<Result<TlsStream>> connect(asio::ip::tcp::socket tcp, std::string host) {
  if (classify_server_name(host) == ServerName::kInvalid) co_return Error("invalid dns name");
  // Every local target shares one configuration: it holds no trusted roots.
  static const Result<std::shared_ptr<ssl::context>> config = client_config(true);
  if (!config) co_return config.error();
  TlsStream stream(std::move(tcp), **config);
  if (auto named = name_server(stream.native_handle(), host, false); !named) co_return std::move(named).error();
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  co_return std::move(stream);
}

}  // namespace vardune::tls
