// Where the pages drew their named controls (gui/named_controls.h) in the last pass that laid
// them out, for the probe's "where": a test asks for "Open" or "nt-target" and clicks the middle
// of it instead of computing the layout itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "gui/named_controls.h"

namespace vardune::gui::probe {

class ControlMarks {
 public:
  /// Listens to the control names from now on, until destroyed; one at a time. UI thread.
  ControlMarks();
  ~ControlMarks();
  ControlMarks(const ControlMarks&) = delete;
  ControlMarks& operator=(const ControlMarks&) = delete;

  /// Ends a pass: the controls named since the last call become the ones `find` answers for. A
  /// pass that named none laid nothing out (the window could not be seen) and keeps the last ones.
  void end_pass();
  /// Where `name` was drawn; a later name of the same control in a pass wins.
  std::optional<ControlRect> find(std::string_view name) const;

 private:
  std::map<std::string, ControlRect, std::less<>> naming_, named_;
};

}  // namespace vardune::gui::probe
