// Another program at work in a folder that is being served: it changes what a name holds, again
// and again, as fast as a loop of renames goes, so that a test can look up a path inside while the
// name changes under it. Under wine the loop runs in a Linux process of the machine underneath
// (wine's own rename of a link moves what the link leads to, and each of its calls is slow).
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace vardune::testing {

class NameSwapper {
 public:
  /// `link` is made a link to `first`, then to `second`, and so on: each link is made under a
  /// temporary name beside it and renamed over it, so the name always holds one of the two.
  struct Retarget {
    std::filesystem::path link, first, second;
  };
  /// `one` and `other` trade places, and back: in one step where the system exchanges two names
  /// at once (Linux), else by way of a spare name, so that `one` is missing now and then.
  struct Trade {
    std::filesystem::path one, other;
  };

  /// Starts swapping at once.
  explicit NameSwapper(Retarget retarget);
  explicit NameSwapper(Trade trade);
  /// Stops, and waits until the loop has ended.
  ~NameSwapper();
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;

  /// Stops, and says how many times the name changed (a change and its way back count as two);
  /// -1 when the swapping could not be started or did not report.
  long stop();

 private:
  void start_under_wine(const std::string& way, const std::filesystem::path& a, const std::filesystem::path& b,
                        const std::filesystem::path& c);

  std::filesystem::path stop_mark_, done_mark_;  // under wine
  std::atomic<bool> stop_{false};
  std::atomic<long> changes_{0};
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace vardune::testing
