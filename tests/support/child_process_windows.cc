#include "support/child_process.h"

#include <windows.h>

#include <thread>

#include "support/process_run.h"
#include "support/spawn_windows.h"

namespace vardune::fake {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Child::out() const { return testing::read_all(out_); }
std::string Child::err() const { return testing::read_all(err_); }

Child::Child(const fs::path& binary, const fs::path& dir, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const ChildTerminal& terminal)
    : out_(dir / "out"), err_(dir / "err") {
  fs::create_directories(dir);
  // Tests get no terminals here.
  if (!terminal.device.empty()) {
    status_ = 127;
    return;
  }
  std::vector<std::string> set{"NO_COLOR=1", "HOME=" + dir.string(), "APPDATA=" + (dir / ".config").string()};
  set.insert(set.end(), env.begin(), env.end());
  process_ = testing::start_windows_process(binary, args,
                                            {"VARDUNE_SERVER", "VARDUNE_TOKEN", "NO_COLOR", "HOME", "XDG_CONFIG_HOME"},
                                            set, out_, err_);
  if (!process_) status_ = 127;
}

Child::~Child() { testing::close_windows_process(process_); }

void Child::interrupt() const {
  if (process_) ::TerminateProcess(process_, 130);
}

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (out().find(text) != std::string::npos) return true;
    if (exited()) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (status_ < 0) status_ = testing::wait_windows_process(process_, static_cast<unsigned>(timeout.count()));
  return status_;
}

bool Child::exited() {
  if (status_ < 0) status_ = testing::wait_windows_process(process_, 0);
  return status_ >= 0;
}

}  // namespace vardune::fake
