// The desktop's background jobs on the async runtime: what each job calls and what it reports.
// TaskSpawner is the Spawner of the real program; the gui_task functions are the jobs' bodies.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "connect/session.h"
#include "gui/jobs.h"
#include "tunnel/session.h"

namespace vardune::gui {

/// Time limits and outside services of the jobs; tests shorten the times and stand in for the
/// services that would reach outside the machine or need a person.
struct JobOptions {
  /// A probe's connection attempt to the local target.
  std::chrono::milliseconds probe_timeout{1000};
  /// The pause between two failed probes.
  std::chrono::milliseconds probe_interval{5000};
  /// The pause between two port scans.
  std::chrono::milliseconds scan_interval{4000};
  /// The pause between two looks at config.json's modification time: a look is one stat, and a
  /// command's save shows in the window within it.
  std::chrono::milliseconds settings_interval{1000};
  tunnel::SessionOptions session;
  connect::ConnectTimings connect;
  std::chrono::milliseconds login_poll = auth::kPollInterval;
  /// The listening ports; blocking, run on the blocking pool.
  std::function<std::vector<ListeningPort>()> scan;
  /// The folder dialog: the chosen folder, none when cancelled, an error when no dialog could
  /// be shown. Blocking.
  std::function<Result<std::optional<std::string>>(const std::optional<std::string>& start)> pick_folder;
  /// The newer release's tag or nothing; an error when the check got no answer.
  std::function<boost::asio::awaitable<Result<std::optional<std::string>>>()> check_update;
  /// Installs a tag with the relaunch flag on, as the kind of copy this is.
  std::function<boost::asio::awaitable<Status>(std::string tag)> install_update;

  /// The real services: scan_listening_ports, the system's folder dialog, update::check and
  /// update::install.
  static JobOptions system();
};

/// Runs every job as a task of its own on `executor`; nothing waits for it.
class TaskSpawner final : public Spawner {
 public:
  explicit TaskSpawner(boost::asio::any_io_executor executor, JobOptions options = JobOptions::system());
  void spawn(Job job, Reporter reporter) override;
  /// Like spawn, and hands back the job's task, for an owner that must wait for it.
  Task start(Job job, Reporter reporter);

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const JobOptions> options_;
};

namespace gui_task {

boost::asio::awaitable<void> server_info(job::ServerInfo job, Reporter out);
boost::asio::awaitable<void> whoami(job::Whoami job, Reporter out);
boost::asio::awaitable<void> link_with_key(job::LinkWithKey job, Reporter out);
boost::asio::awaitable<void> join_invite(job::JoinInvite job, Reporter out);
boost::asio::awaitable<void> device_login(job::DeviceLogin job, Reporter out, std::chrono::milliseconds poll);
boost::asio::awaitable<void> check_update(Reporter out, std::shared_ptr<const JobOptions> options);
boost::asio::awaitable<void> install_update(job::InstallUpdate job, Reporter out,
                                            std::shared_ptr<const JobOptions> options);
boost::asio::awaitable<void> pick_folder(job::PickFolder job, Reporter out, std::shared_ptr<const JobOptions> options);
boost::asio::awaitable<void> run_tunnel(job::RunTunnel job, Reporter out, std::shared_ptr<const JobOptions> options);
boost::asio::awaitable<void> join_share(job::JoinShare job, Reporter out, std::shared_ptr<const JobOptions> options);
/// Reports whether `host`:`port` accepts a connection, again after each failure, until it does.
boost::asio::awaitable<void> probe_target(std::uint64_t id, std::string host, std::uint16_t port, Reporter out,
                                          std::shared_ptr<const JobOptions> options);
boost::asio::awaitable<void> port_scan_timer(job::PortScanTimer job, Reporter out,
                                             std::shared_ptr<const JobOptions> options);
boost::asio::awaitable<void> watch_settings(Reporter out, std::shared_ptr<const JobOptions> options);
boost::asio::awaitable<void> forward_tunnel_events(job::ForwardTunnelEvents job, Reporter out);
boost::asio::awaitable<void> forward_share_events(job::ForwardShareEvents job, Reporter out);
boost::asio::awaitable<void> forward_login_events(job::ForwardLoginEvents job, Reporter out);

/// "Nothing is listening on {host}:{port} yet", the host in brackets when it holds a ":".
std::string not_listening_text(const std::string& host, std::uint16_t port);

}  // namespace gui_task

}  // namespace vardune::gui
