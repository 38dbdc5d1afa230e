// `vardune update`, `vardune service install|uninstall` and `vardune links register|forget`:
// the arms that replace this build with a newer release, and tie vardune into the user's
// session. Their lines go to standard output; their errors back to the process entry.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "command/commands.h"

namespace vardune::cli {

/// Always asks the release service (never the remembered check); prints that this is the
/// latest version, or updates to the newer one and says so.
boost::asio::awaitable<Status> run_update();

boost::asio::awaitable<Status> run_service(command::ServiceAction action);

boost::asio::awaitable<Status> run_links(command::LinksAction action);

}  // namespace vardune::cli
