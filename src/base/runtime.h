// Runtime: a fixed number of workers (4 in the program), each a thread running an io_context of
// its own, so that the tasks of one worker never run at the same time and hand work to each other
// without locks or cross-thread wake-ups. Work that belongs together (a relay connection, its
// streams and their local sockets) stays on one worker; new connections are spread over the
// workers (next_worker). Blocking work goes to blocking_pool() (base/task.h).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace vardune {

class Runtime {
 public:
  explicit Runtime(int threads = 4);
  /// Stops every worker and joins it; tasks still running are dropped, and so is every task
  /// still waiting (their coroutines are destroyed, not leaked).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// A worker's executor; each call hands out the next worker in turn.
  boost::asio::any_io_executor executor();
  int threads() const { return static_cast<int>(workers_.size()); }

  /// Runs `work` on a worker and blocks the calling thread (which must not be a worker) until
  /// it returns; an exception it throws is rethrown here.
  template <class T>
  T block_on(boost::asio::awaitable<T> work) {
    std::promise<std::optional<T>> done;
    auto future = done.get_future();
    start(fulfil(std::move(work), &done));
    return std::move(*future.get());
  }
  void block_on(boost::asio::awaitable<void> work);

  struct Workers;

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

  struct Worker;
  std::shared_ptr<Workers> shared_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

/// For new work that should not share a thread with `near` when another is free (a new relay
/// connection and everything that goes with it): the next worker of the runtime that `near`
/// belongs to. Any other executor comes back unchanged.
boost::asio::any_io_executor next_worker(const boost::asio::any_io_executor& near);

/// True when `executor` belongs to a runtime worker: its handlers run one at a time on one thread,
/// so tasks on it need no strand.
bool is_worker(const boost::asio::any_io_executor& executor);

/// `executor` itself on a runtime worker, else a new strand of it: where a group of tasks that
/// share state without locks must run.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& executor);

/// The executor under a strand (or `executor` itself when it is none): where tasks that must not
/// share the caller's strand go.
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& executor);

}  // namespace vardune
