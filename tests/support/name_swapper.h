// Another program at work in a folder that is being served: it swaps a folder for a link, and
// back, again and again, as fast as it can, so that a test can look up a path inside while the
// name changes under it.
#pragma once

#include <atomic>
#include <filesystem>
#include <thread>

namespace vardune::testing {

class NameSwapper {
 public:
  /// Starts swapping at once: `folder` goes to `spare`, `link` takes the folder's name, then
  /// both go back; `spare` must not exist. Under wine the Linux `mv` does it on the machine
  /// underneath, since wine's own rename of a link moves what the link leads to.
  NameSwapper(std::filesystem::path folder, std::filesystem::path link, std::filesystem::path spare);
  /// Stops, and waits until the names are back where they began.
  ~NameSwapper();
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;

  /// How many times the folder and the link traded places; known once stopped.
  long stop();

 private:
  std::filesystem::path folder_, link_, spare_;
  std::filesystem::path stop_mark_, done_mark_;  // under wine
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace vardune::testing
