#include "support/name_swapper.h"

#include <fstream>
#include <random>
#include <string>

#include "support/eventually.h"
#include "support/wine.h"

namespace vardune::testing {

namespace fs = std::filesystem;

namespace {

// $1 folder, $2 link, $3 spare, $4 the mark that stops it, $5 the mark it leaves with its count.
constexpr const char* kLinuxLoop =
    "n=0\n"
    "while [ ! -e \"$4\" ]; do\n"
    "  mv -T \"$1\" \"$3\"; mv -T \"$2\" \"$1\"; mv -T \"$1\" \"$2\"; mv -T \"$3\" \"$1\"; n=$((n+1))\n"
    "done\n"
    "echo $n > \"$5.part\"; mv \"$5.part\" \"$5\"\n";

}  // namespace

NameSwapper::NameSwapper(fs::path folder, fs::path link, fs::path spare)
    : folder_(std::move(folder)), link_(std::move(link)), spare_(std::move(spare)) {
  if (under_wine()) {
    const std::string tag = std::to_string(std::random_device()());
    stop_mark_ = fs::temp_directory_path() / ("vardune-swapper-" + tag + ".stop");
    done_mark_ = fs::temp_directory_path() / ("vardune-swapper-" + tag + ".done");
    start_linux_shell(kLinuxLoop, {linux_path(folder_), linux_path(link_), linux_path(spare_), linux_path(stop_mark_),
                                   linux_path(done_mark_)});
    return;
  }
  thread_ = std::thread([this] {
    while (!stop_) {
      std::error_code ignored;
      fs::rename(folder_, spare_, ignored);
      fs::rename(link_, folder_, ignored);  // the folder's name leads where the link does now
      fs::rename(folder_, link_, ignored);
      fs::rename(spare_, folder_, ignored);
      ++swaps_;
    }
  });
}

long NameSwapper::stop() {
  if (stopped_) return swaps_;
  stopped_ = true;
  if (!stop_mark_.empty()) {
    std::ofstream(stop_mark_) << "stop";
    if (eventually([&] { return fs::exists(done_mark_); })) {
      long n = 0;
      std::ifstream(done_mark_) >> n;
      swaps_ = n;
    }
    std::error_code ignored;
    fs::remove(stop_mark_, ignored);
    fs::remove(done_mark_, ignored);
    return swaps_;
  }
  stop_ = true;
  thread_.join();
  return swaps_;
}

NameSwapper::~NameSwapper() { stop(); }

}  // namespace vardune::testing
