// The CPU time a runtime's worker threads spend, read through their per-thread clocks, so a
// benchmark counts the client's work and not that of the relay or servers on other threads.
#pragma once

#include <pthread.h>
#include <time.h>

#include <barrier>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "base/runtime.h"

namespace vardune {

class WorkerClock {
 public:
  /// Puts one task on every worker (the runtime hands its workers out in turn), each held at a
  /// barrier until all have reported.
  explicit WorkerClock(Runtime& rt) {
    const int n = rt.threads();
    // Shared with the tasks: a worker may still be leaving the barrier after this returns.
    auto sync = std::make_shared<std::barrier<>>(n + 1);
    auto mu = std::make_shared<std::mutex>();
    for (int i = 0; i < n; ++i) {
      boost::asio::post(rt.executor(), [this, sync, mu] {
        clockid_t id;
        pthread_getcpuclockid(pthread_self(), &id);
        pthread_setname_np(pthread_self(), "bench-client");  // tells them apart in a profile
        {
          std::lock_guard lock(*mu);
          clocks_.push_back(id);
        }
        sync->arrive_and_wait();
      });
    }
    sync->arrive_and_wait();
  }

  double seconds() const {
    double total = 0;
    for (auto id : clocks_) {
      timespec ts{};
      clock_gettime(id, &ts);
      total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    return total;
  }

 private:
  std::vector<clockid_t> clocks_;
};

}  // namespace vardune
