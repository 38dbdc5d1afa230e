// Ctrl+C as a graceful stop: the first Ctrl+C sets a StopSignal, after which the console's
// default handling is back, so a second Ctrl+C (say, while a session says goodbye) ends the
// process at once. What a service manager or a closed terminal sends (SIGTERM, SIGHUP where the
// system has them) counts as a Ctrl+C.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "signals/stop.h"

namespace vardune::signals {

/// Listens for Ctrl+C from construction on: while it lives and has not yet seen one, Ctrl+C
/// does not end the process. Made before the task that waits with it starts, so that no Ctrl+C
/// falls into the gap, and before a full-screen front-end takes the terminal, so that the
/// terminal library leaves these signals alone.
class CtrlCListener {
 public:
  explicit CtrlCListener(const boost::asio::any_io_executor& executor);
  CtrlCListener(CtrlCListener&&) noexcept;
  CtrlCListener& operator=(CtrlCListener&&) noexcept;
  ~CtrlCListener();

  /// Completes at the first Ctrl+C, or at once when listening could not be set up (both
  /// true), or when cancelled (false); stops listening before it returns.
  boost::asio::awaitable<bool> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A StopSignal that the first Ctrl+C sets. Starts `ctrl_c_task` with the only StopSender and
/// lets it run; Ctrl+C is caught from the moment this returns.
signals::StopSignal stop_on_ctrl_c(const boost::asio::any_io_executor& executor);

/// Waits for Ctrl+C, then sets `stop` if it still has a reader (with none, nothing is set), and
/// releases it. Never fails, prints nothing. Aborted, it sets nothing. The first form starts
/// listening when it runs.
boost::asio::awaitable<void> ctrl_c_task(signals::StopSender stop);
boost::asio::awaitable<void> ctrl_c_task(signals::StopSender stop, CtrlCListener listener);

}  // namespace vardune::signals
