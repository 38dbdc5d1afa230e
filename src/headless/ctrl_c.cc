/*
 * Both overloads hand the stop sender (and, in the second, the listener) straight on to
 * cli::ctrl_c_task and return its awaitable unchanged.
 */
#include "headless/ctrl_c.h"

namespace vardune::headless {

boost::asio::awaitable<void> ctrl_c_task(session::StopSender stop) {
  return cli::ctrl_c_task(std::move(stop));
}

boost::asio::awaitable<void> ctrl_c_task(session::StopSender stop, cli::CtrlCListener listener) {
  return cli::ctrl_c_task(std::move(stop), std::move(listener));
}

}  // namespace vardune::headless
