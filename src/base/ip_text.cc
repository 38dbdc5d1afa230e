/*
 * Parses IPv4 and IPv6 address text strictly; the combined parser tries IPv4 first and then IPv6.
 */
#include "base/ip_text.h"

#include <string>

namespace vardune {

namespace asio = boost::asio;

std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t part = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('.', at), text.size());
    const std::string_view digits = text.substr(at, end - at);
    // This rejects a fifth part, an empty part (as in "1..2.3" or after a trailing dot) and more
    // than three digits; three digits still need the 255 check below.
    if (part >= bytes.size() || digits.empty() || digits.size() > 3) return std::nullopt;
    // Leading zeros are refused: "0" passes, "01" does not.
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    bytes[part++] = static_cast<unsigned char>(value);
    if (end == text.size()) break;
    at = end + 1;
  }
  // Fewer than four parts, as in "1.2.3", give nothing.
  if (part != bytes.size()) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::address_v6> parse_ipv6(std::string_view text) {
  const std::size_t percent = text.find('%');
  const std::string_view address = text.substr(0, percent);
  // Before the library parses it, the text in front of any "%" must hold a colon and only hex
  // digits, colons and dots.
  if (address.find(':') == std::string_view::npos ||
      address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
    return std::nullopt;
  }
  if (percent != std::string_view::npos) {
    const std::string_view scope = text.substr(percent + 1);
    // A scope must be nonempty and hold only letters, digits, "_", "-" and ".".
    if (scope.empty()) return std::nullopt;
    for (char c : scope) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '_' && c != '-' && c != '.') return std::nullopt;
    }
  }
  boost::system::error_code ec;
  auto parsed = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return parsed;
}

std::optional<asio::ip::address> parse_ip_address(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return asio::ip::address(*v4);
  if (auto v6 = parse_ipv6(text)) return asio::ip::address(*v6);
  return std::nullopt;
}

}  // namespace vardune
