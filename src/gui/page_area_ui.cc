#include "gui/page_area.h"

#include <imgui.h>

#include "gui/top_bar.h"
#include "gui/widgets.h"

namespace vardune::gui {

// Each page gets its own drawing code; until then the area names the page, so that switching
// tabs shows.
void page_area(App& app, WindowControl&) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 20));
  ImGui::BeginChild("page", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  static const char* const kTitles[] = {"Tunnels", "Connect", "Settings"};
  heading_label(kTitles[tab_of(app.state.page)], 22, Family::kSemibold);
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

}  // namespace vardune::gui
