#include "gui/probe/probe.h"

#include <stb_image_write.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/app.h"
#include "gui/port_scan.h"
#include "gui/probe/control_marks.h"
#include "gui/probe/verbs.h"

namespace vardune::gui {
namespace probe {
namespace {

std::mutex reply_mu;

// One answer line on standard output, at once. A text may hold line breaks (an error and its
// next step): each goes as a backslash and "n", and a backslash as two, so that an answer stays
// one line.
void reply(const std::string& line) {
  std::string escaped;
  escaped.reserve(line.size() + 1);
  for (const char c : line) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  escaped += '\n';
  std::lock_guard lock(reply_mu);
  std::fwrite(escaped.data(), 1, escaped.size(), stdout);
  std::fflush(stdout);
}

std::uint64_t micros(PassReport::Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Commands come from a thread of their own that reads standard input; what touches the window
// waits in a queue for the UI thread's next pass.
class CommandProbe final : public Probe {
 public:
  explicit CommandProbe(RepaintHandle repaint) : repaint_(std::move(repaint)) {}

  void read_commands() {
    std::string line;
    while (std::getline(std::cin, line)) handle(line);
  }

  std::unique_ptr<WindowApp> wrap(std::unique_ptr<App> app) override;
  void pass_ended(const PassReport& pass) override;

  // After the program's logic in a pass: runs the commands that act on the window, and has the
  // pass put its frame on screen for the captures asked for so far.
  void run_commands(App& app, WindowControl& window);

 private:
  // A picture of the next frame written to `path` (none for an empty path); `done` gets whether
  // that worked.
  struct Capture {
    std::string path;
    std::function<void(bool)> done;
  };

  void handle(const std::string& line);
  void on_ui(std::function<void(App&)> work);
  void answer(std::vector<Capture> captures, const PassReport& pass);

  RepaintHandle repaint_;
  ControlMarks marks_;

  std::mutex work_mu_;
  std::vector<std::function<void(App&)>> work_;
  std::vector<Capture> captures_;
  // The captures that the pass under way answers. UI thread.
  std::vector<Capture> capturing_;

  std::atomic<std::uint64_t> frames_{0};
  // In milliseconds; negative for none.
  std::atomic<std::int64_t> frame_wait_{-1};
  std::atomic<std::uint64_t> build_us_{0};
  std::atomic<std::uint64_t> render_us_{0};
};

// The window object, with the probe's commands after its logic.
class ProbedApp final : public WindowApp {
 public:
  ProbedApp(std::unique_ptr<App> app, CommandProbe& probe) : app_(std::move(app)), probe_(probe) {}
  void logic(WindowControl& window) override {
    app_->logic(window);
    probe_.run_commands(*app_, window);
  }
  void ui(WindowControl& window) override { app_->ui(window); }

 private:
  std::unique_ptr<App> app_;
  CommandProbe& probe_;
};

void CommandProbe::handle(const std::string& line) {
  const std::string verb = line.substr(0, line.find(' '));
  const std::string rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
  if (verb == "frames") {
    reply("frames " + std::to_string(frames_.load()));
  } else if (verb == "frame-wait") {
    // The last pass's, read as it stands: asking must not cause a pass of its own.
    const std::int64_t wait = frame_wait_.load();
    reply("frame-wait " + (wait >= 0 ? std::to_string(wait) : std::string("none")));
  } else if (verb == "scans") {
    // Answered here, not in a pass: it must answer while no window exists.
    reply("scans " + std::to_string(listening_port_scans()));
  } else if (verb == "capture" || verb == "sync") {
    // Answered once the next frame has been put on screen (and written, for a capture).
    {
      std::lock_guard lock(work_mu_);
      captures_.push_back({verb == "capture" ? rest : "", [this, verb](bool ok) {
                             reply(ok ? verb + " " + std::to_string(frames_.load()) : verb + " failed");
                           }});
    }
    notify_repaint(repaint_);
  } else if (verb == "frame-cost") {
    on_ui([this](App&) { reply("frame-cost " + std::to_string(build_us_.load()) + " " + std::to_string(render_us_.load())); });
  } else if (verb == "msg") {
    std::optional<GuiMsg> message = message_from(rest);
    if (!message) {
      reply("bad msg");
      return;
    }
    // Through the jobs' own channel, so that the state applies it as it applies theirs.
    on_ui([message = std::move(*message)](App& app) mutable {
      app.state.results_tx.send(std::move(message));
      notify_repaint(app.state.repaint);
      reply("ok");
    });
  } else if (Verb command = find_verb(verb)) {
    on_ui([this, command, rest](App& app) {
      Subject subject{app, marks_};
      reply(command(subject, rest));
    });
  } else {
    reply("unknown " + verb);
  }
}

void CommandProbe::on_ui(std::function<void(App&)> work) {
  {
    std::lock_guard lock(work_mu_);
    work_.push_back(std::move(work));
  }
  notify_repaint(repaint_);
}

std::unique_ptr<WindowApp> CommandProbe::wrap(std::unique_ptr<App> app) {
  return std::make_unique<ProbedApp>(std::move(app), *this);
}

void CommandProbe::run_commands(App& app, WindowControl& window) {
  std::vector<std::function<void(App&)>> work;
  {
    std::lock_guard lock(work_mu_);
    work.swap(work_);
    for (Capture& capture : captures_) capturing_.push_back(std::move(capture));
    captures_.clear();
  }
  for (auto& w : work) w(app);
  // A frame that looks like the one shown is not put on screen unless asked.
  if (!capturing_.empty()) window.redraw();
}

void CommandProbe::pass_ended(const PassReport& pass) {
  if (pass.seen) build_us_ = micros(pass.build);
  if (pass.shown) frames_.fetch_add(1);
  frame_wait_ = pass.asked ? pass.asked->count() : -1;
  if (!capturing_.empty()) answer(std::exchange(capturing_, {}), pass);
  marks_.end_pass();
}

void CommandProbe::answer(std::vector<Capture> captures, const PassReport& pass) {
  if (!pass.seen) {
    // Nothing was drawn: a wait for the window to have caught up is over, a picture cannot be taken.
    for (Capture& capture : captures) {
      if (capture.done) capture.done(capture.path.empty());
    }
    return;
  }
  if (!pass.shown) {
    // The window came into view after the logic: the next pass puts its frame on screen.
    std::lock_guard lock(work_mu_);
    captures.insert(captures.end(), std::make_move_iterator(captures_.begin()), std::make_move_iterator(captures_.end()));
    captures_ = std::move(captures);
    notify_repaint(repaint_);
    return;
  }
  render_us_ = micros(pass.finish());
  std::vector<std::uint8_t> picture;
  for (Capture& capture : captures) {
    bool ok = true;
    if (!capture.path.empty()) {
      if (picture.empty()) picture = pass.pixels();
      ok = stbi_write_png(capture.path.c_str(), pass.width, pass.height, 4, picture.data(), pass.width * 4) != 0;
    }
    if (capture.done) capture.done(ok);
  }
}

}  // namespace
}  // namespace probe

std::unique_ptr<Probe> Probe::from_environment(RepaintHandle repaint) {
  const char* flag = std::getenv("VARDUNE_GUI_TEST_HOOK");
  if (!flag || std::string(flag) != "1") return nullptr;
  auto probe = std::make_unique<probe::CommandProbe>(std::move(repaint));
  // Lives as long as the process: the reader blocks on standard input until it closes.
  std::thread([raw = probe.get()] { raw->read_commands(); }).detach();
  return probe;
}

}  // namespace vardune::gui
