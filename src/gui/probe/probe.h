// A way for the desktop's tests to drive the real program: with VARDUNE_GUI_TEST_HOOK=1 it reads
// commands from standard input, one a line, and answers each on standard output, so that every
// state can be shown and checked without a relay server. Not started otherwise; URLs and clipboard
// texts are then only recorded (App::effects), never handed to the system.
//
// It stays in the product on purpose: the person-tests and the desktop benchmarks exercise the
// very binary that users run, not a build made for testing, and the probe costs nothing until the
// variable turns it on. It holds no test data: the made-up histories of the pictures live with the
// tests (tests/support/demo_history.h) and arrive as descriptions.
//
// It hears of each pass of the window's loop as a PassWatcher (gui/window_shell.h) and runs the
// commands that act on the window after the program's logic in a pass, through the window object
// it wraps. It changes the state only as a person or a job would, and reads what it reports through
// the public side of the state, the window object, the port scan and the pages' control names.
// The commands:
//   frames            -> "frames N": frames put on screen so far (answered at once)
//   frame-wait        -> "frame-wait MS" or "frame-wait none": the wait for a next frame that the
//                        last pass asked for (answered at once: asking causes no pass)
//   scans             -> "scans N": port scans so far (answered at once, with or without a window)
//   capture PATH      -> "capture N" once the next frame is written to PATH (a PNG file), or
//                        "capture failed" (also while the window cannot be seen)
//   sync              -> "sync N" once the next pass has run
//   frame-cost        -> "frame-cost BUILD_US RENDER_US" of the last frame; the render time is
//                        measured only for a frame that was captured
//   msg KIND ARGS     -> "ok" once a job's result, built from the text, is sent through the jobs'
//                        own channel; "bad msg" when the text is not one
//   notice TEXT, error TEXT, reopen NAME -> "ok": a notice (reopen: with "Reopen" for a stopped
//                        folder tunnel)
//   state             -> "state visible=.. focused=.. placed=.. page=.. ..." of the window
//   page-state [KEY]  -> "page-state key=value ..." of what the pages show, or one text by KEY
//   where NAME        -> "where X0 Y0 X1 Y1" of a control drawn in the last pass, or "where none"
//   show-page NAME    -> "show-page ok": shows tunnels, new-tunnel, detail ID, connect or settings
//   add-tunnel JSON, add-share JSON -> "VERB ID" or "VERB failed: WHY": an online tunnel or a
//                        joined share with nothing behind it (gui/described.h)
//   anything else     -> "unknown VERB"
#pragma once

#include <memory>

#include "gui/shell.h"
#include "gui/window_shell.h"

namespace vardune::gui {

class App;

class Probe : public PassWatcher {
 public:
  /// The probe when the environment asks for one, else nullptr. It reads commands from then on,
  /// and wakes the window through `repaint` for those that need a pass.
  static std::unique_ptr<Probe> from_environment(RepaintHandle repaint);

  /// The window object `app` with the probe's commands run after its logic in each pass; the
  /// commands that act on the window wait while none is open. UI thread.
  virtual std::unique_ptr<WindowApp> wrap(std::unique_ptr<App> app) = 0;
};

}  // namespace vardune::gui
