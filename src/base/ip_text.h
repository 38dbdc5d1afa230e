// IP addresses written the plain way: dotted quads ("127.0.0.1") and IPv6 text ("::1",
// "fe80::1%1"), with nothing around them. Windows' own parser also takes brackets, a port after
// the address, leading zeros and short forms ("127.1"); these are refused on every system alike.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

namespace vardune {

std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view text);
/// IPv6 text, with an optional scope ("%1", "%eth0").
std::optional<boost::asio::ip::address_v6> parse_ipv6(std::string_view text);
/// Either of the two.
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);

}  // namespace vardune
