// TLS as a client: towards the relay (wss://, checked against the system's trusted roots unless
// the user accepts invalid certificates) and towards local https targets (any certificate).
// Every configuration offers TLS 1.2 and 1.3, no client certificate and no ALPN.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vardune::tls {

/// Prepares the TLS library for the whole process. `main` calls it once before any command;
/// further calls do nothing.
void init();

/// A new client configuration. With `accept_invalid_certs` every certificate is accepted (the
/// verifier "Trusting"); otherwise the server's chain must lead to a root the system trusts and
/// name the server (checked per connection, see name_server). Immutable once built; a connection
/// made with it keeps it alive. Fails as platform::add_system_roots() does (an SSL_CERT_FILE
/// that cannot be read).
Result<std::shared_ptr<boost::asio::ssl::context>> client_config(bool accept_invalid_certs);

/// The configuration for relay connections with these settings, one for the whole process: built
/// at the first call and shared by every connection after it. The system's trusted roots are read
/// then, on the blocking pool, never on the caller's worker; callers that come meanwhile wait for
/// that one build. A failed build is not kept: the next call tries again. Where the trusted roots
/// come from (SSL_CERT_FILE, SSL_CERT_DIR) counts among the settings.
boost::asio::awaitable<Result<std::shared_ptr<boost::asio::ssl::context>>> relay_config(bool accept_invalid_certs);

/// Client configurations built so far in this process (each one a load of the trusted roots
/// unless it accepts every certificate).
std::size_t configs_built();

/// The text form of the accept-everything verifier.
inline constexpr std::string_view kTrustingName = "Trusting";

enum class ServerName { kDns, kAddress, kInvalid };
/// How `host` (an IPv6 literal without brackets) is named to the server: a DNS name goes out as
/// server name indication, an address literal never does.
ServerName classify_server_name(std::string_view host);

/// Sets up one connection's `ssl` handle for `host`: the server name indication, and with
/// `check_name` the name or address that the certificate must carry. Fails with "invalid dns
/// name" when `host` is neither a DNS name nor an address literal.
Status name_server(SSL* ssl, const std::string& host, bool check_name);

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

/// The TLS handshake towards a local target over the connected `tcp`, accepting any
/// certificate. No time-out of its own: bound it yourself. On failure the TCP connection is
/// closed and the error is the TLS library's text ("invalid dns name" for a bad `host`).
boost::asio::awaitable<Result<TlsStream>> connect(boost::asio::ip::tcp::socket tcp, std::string host);

}  // namespace vardune::tls
