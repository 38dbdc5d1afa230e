#include "support/name_swapper.h"

#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include "support/eventually.h"
#include "support/wine.h"

#ifdef __linux__
#include <fcntl.h>
#include <stdio.h>
#endif

namespace vardune::testing {

namespace fs = std::filesystem;

namespace {

// The loop under wine, in Perl, which every Debian system has (perl-base): a native process
// that calls rename(2) and symlink(2) straight away, tens of thousands of times a second, where a
// shell's `mv` costs a process per rename. The two names of a trade are exchanged with
// renameat2(RENAME_EXCHANGE), by its system call number, where the machine is known.
// $1 `retarget` or `trade`, $2 the marks' common path, then the names.
constexpr const char* kLinuxLoop = R"(case $(uname -m) in x86_64) call=316 ;; aarch64) call=276 ;; *) call=0 ;; esac
perl - "$call" "$@" <<'PERL'
my ($exchange, $way, $marks, $a, $b, $c) = @ARGV;
my $n = 0;
open(my $started, '>', "$marks.started") and close($started);
until (-e "$marks.stop") {
  for (1 .. 64) {
    if ($way eq 'retarget') {
      for my $target ($b, $c) {
        unlink("$a.swap");
        $n++ if symlink($target, "$a.swap") && rename("$a.swap", $a);
      }
    } elsif ($exchange && syscall($exchange, -100, $a, -100, $b, 2) == 0) {
      $n++;
    } else {
      $exchange = 0;
      rename($a, "$a.spare"); rename($b, $a); rename($a, $b); rename("$a.spare", $a);
      $n += 2;
    }
  }
}
open(my $done, '>', "$marks.done.part") or die;
print $done "$n\n";
close($done);
rename("$marks.done.part", "$marks.done");
PERL
)";

void make_link(const fs::path& target, const fs::path& link, std::error_code& failed) {
  if (fs::is_directory(target)) {
    fs::create_directory_symlink(target, link, failed);
  } else {
    fs::create_symlink(target, link, failed);
  }
}

/// Trades two names in one step where the system can; false where it cannot.
bool exchange(const fs::path& one, const fs::path& other) {
#ifdef __linux__
  return ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0;
#else
  (void)one;
  (void)other;
  return false;
#endif
}

}  // namespace

void NameSwapper::start_under_wine(const std::string& way, const fs::path& a, const fs::path& b, const fs::path& c) {
  const fs::path marks = fs::temp_directory_path() / ("vardune-swapper-" + std::to_string(std::random_device()()));
  stop_mark_ = marks.string() + ".stop";
  done_mark_ = marks.string() + ".done";
  std::vector<std::string> arguments{way, linux_path(marks), linux_path(a), linux_path(b)};
  if (!c.empty()) arguments.push_back(linux_path(c));
  if (!start_linux_shell(kLinuxLoop, arguments)) {
    stop_mark_.clear();
    changes_ = -1;
    return;
  }
  // Under way before the test looks: a Linux process that wine starts can take a while to run.
  const fs::path started = marks.string() + ".started";
  eventually([&] { return fs::exists(started); });
  std::error_code ignored;
  fs::remove(started, ignored);
}

NameSwapper::NameSwapper(Retarget r) {
  if (under_wine()) {
    start_under_wine("retarget", r.link, r.first, r.second);
    return;
  }
  thread_ = std::thread([this, r] {
    const fs::path temp = r.link.string() + ".swap";
    while (!stop_) {
      for (const fs::path* target : {&r.first, &r.second}) {
        std::error_code failed;
        make_link(*target, temp, failed);
        if (!failed) fs::rename(temp, r.link, failed);
        if (failed) {
          fs::remove(temp, failed);
        } else {
          ++changes_;
        }
      }
    }
  });
}

NameSwapper::NameSwapper(Trade t) {
  if (under_wine()) {
    start_under_wine("trade", t.one, t.other, {});
    return;
  }
  thread_ = std::thread([this, t] {
    const fs::path spare = t.one.string() + ".spare";
    bool in_one_step = true;
    while (!stop_) {
      if (in_one_step && exchange(t.one, t.other)) {
        ++changes_;
        continue;
      }
      in_one_step = false;
      std::error_code ignored;
      fs::rename(t.one, spare, ignored);
      fs::rename(t.other, t.one, ignored);
      fs::rename(t.one, t.other, ignored);
      fs::rename(spare, t.one, ignored);
      changes_ += 2;
    }
  });
}

long NameSwapper::stop() {
  if (stopped_) return changes_;
  stopped_ = true;
  if (thread_.joinable()) {
    stop_ = true;
    thread_.join();
    return changes_;
  }
  if (stop_mark_.empty()) return changes_;
  std::ofstream(stop_mark_) << "stop";
  changes_ = -1;
  if (eventually([&] { return fs::exists(done_mark_); })) {
    long n = -1;
    std::ifstream(done_mark_) >> n;
    changes_ = n;
  }
  std::error_code ignored;
  fs::remove(stop_mark_, ignored);
  fs::remove(done_mark_, ignored);
  return changes_;
}

NameSwapper::~NameSwapper() { stop(); }

}  // namespace vardune::testing
