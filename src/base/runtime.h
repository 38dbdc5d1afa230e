// Runtime: the process's one io_context, run by a fixed number of worker threads (4 in the
// program), for every async task. Blocking work goes to blocking_pool() (base/task.h).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vardune {

class Runtime {
 public:
  explicit Runtime(int threads = 4);
  /// Stops the io_context and joins the workers; tasks still running are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  int threads() const { return static_cast<int>(workers_.size()); }

  /// Runs `work` on a strand of the runtime and blocks the calling thread (which must not be a
  /// worker) until it returns; an exception it throws is rethrown here.
  template <class T>
  T block_on(boost::asio::awaitable<T> work) {
    std::promise<std::optional<T>> done;
    auto future = done.get_future();
    start(fulfil(std::move(work), &done));
    return std::move(*future.get());
  }
  void block_on(boost::asio::awaitable<void> work);

 private:
  template <class T>
  static boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> work, std::promise<std::optional<T>>* done) {
    try {
      done->set_value(co_await std::move(work));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }
  static boost::asio::awaitable<void> fulfil_void(boost::asio::awaitable<void> work, std::promise<void>* done);
  void start(boost::asio::awaitable<void> work);

  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace vardune
