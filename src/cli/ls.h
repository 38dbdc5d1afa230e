// `vardune ls` (and `status`): the account's tunnels as one aligned row each, live ones first,
// then the saved ones that are not running, and a legend when persistent tunnels are among them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "api/records.h"
#include "base/result.h"

namespace vardune::cli {

/// Loads the settings and the credentials, asks for /tunnels and /persistent at the same time
/// and prints the listing. The first failure ends it and nothing is printed.
boost::asio::awaitable<Status> list_tunnels();

/// The whole listing text for two answers; `colors` turns the styles on.
std::string render_listing(const api::Tunnels& live, const api::Persistent& saved, bool colors);

}  // namespace vardune::cli
