// The runtime's own executor behind a task's strand. Listeners and sockets that outlive the task
// that made them are bound to it, so that each connection can be spawned on a strand of its own
// instead of a strand nested in the accepting task's.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vardune::serve {

inline boost::asio::any_io_executor io_executor(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

}  // namespace vardune::serve
