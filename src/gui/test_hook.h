// A way for the desktop's tests to drive the real program: with VARDUNE_GUI_TEST_HOOK=1 it reads
// commands from standard input, one a line, and answers each on standard output. It can push
// notices, feed job results ("msg KIND ARGS") through the jobs' own channel, add tunnels and
// shares from a description (gui/described.h), report the window's state, frame and scan counts and
// the wait its last pass asked for before the next frame ("frame-wait"), and capture the window to
// a PNG file, so that every state can be shown and checked without a relay server. Not started
// otherwise; URLs and clipboard texts are then only recorded (App::effects), never handed to the
// system.
//
// It stays in the product on purpose: the person-tests and the desktop benchmarks exercise the
// very binary that users run, not a build made for testing, and the hook costs nothing until the
// variable turns it on. It holds no test data: the made-up histories of the pictures live with the
// tests (tests/support/demo_history.h) and arrive as descriptions.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/shell.h"

namespace vardune::gui {

class App;

class TestHook {
 public:
  /// The hook when the environment asks for one, else nullptr.
  static std::unique_ptr<TestHook> from_environment(RepaintHandle repaint);

  /// Runs the commands that need the window's state; UI thread, once per frame.
  void apply(App& app);

 private:
  explicit TestHook(RepaintHandle repaint) : repaint_(std::move(repaint)) {}
  void read_commands();
  void handle(const std::string& line);
  void on_ui(std::function<void(App&)> work);

  RepaintHandle repaint_;
  std::mutex mu_;
  std::vector<std::function<void(App&)>> pending_;
};

/// Writes one answer line to standard output at once.
void test_hook_reply(const std::string& line);

/// Adds a command `name` to the hook: `handler` runs on the UI thread with the rest of the line
/// and its result is the answer. For the pages' own questions; before the window opens.
void add_test_verb(std::string name, std::function<std::string(App& app, const std::string& rest)> handler);

}  // namespace vardune::gui
