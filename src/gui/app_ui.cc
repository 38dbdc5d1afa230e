#include "gui/app.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "config/config.h"
#include "gui/frame_request.h"
#include "gui/images.h"
#include "gui/look.h"
#include "gui/page_area.h"
#include "gui/top_bar.h"
#include "platform/window.h"

namespace vardune::gui {
namespace {

using namespace std::chrono_literals;

constexpr float kEdgeGap = 12;
// Without a work area from the desktop, the shell's monitor size less a taskbar's height.
constexpr float kTaskbarGuess = 48;
// From the press on the tray icon, which takes the focus, to the toggle its release sends.
constexpr auto kFocusTakenByAClick = 500ms;

bool escape_pressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false); }

}  // namespace

bool WindowEffects::open_url(std::string_view url) {
  if (record_only_) {
    opened_urls.emplace_back(url);
    return true;
  }
  return SystemEffects::open_url(url);
}

bool WindowEffects::copy_to_clipboard(std::string_view text) {
  // The tests' clipboard belongs to their private X server, so it is used for real: a person's
  // check of a copied link reads it from there.
  if (record_only_) copied.emplace_back(text);
  return SystemEffects::copy_to_clipboard(text);
}

App::App(WindowControl& window, AppState& state, Receiver<ShellCommand>& shell, bool record_effects)
    : state(state), shell(shell), effects(window, record_effects), window_(window) {}

App::~App() {
  if (logo) window_.free_texture(logo);
  for (auto& [id, qr] : qr_textures) window_.free_texture(qr.second);
}

std::unique_ptr<App> create_app(WindowControl& window, const RepaintHandle& repaint, AppState& state,
                                Receiver<ShellCommand>& shell, bool record_effects) {
  install_look();
  repaint.set(window.waker());
  auto app = std::make_unique<App>(window, state, shell, record_effects);
  std::vector<std::uint8_t> logo = logo_rgba();
  app->logo = window.upload_texture(logo.data(), kLogoSize, kLogoSize);
  const bool placed = state.work_area.has_value();
  const bool hidden = state.start_hidden;
  state.start_hidden = false;
  app->visible = placed && !hidden;
  app->show_pending = !hidden && !placed;
  return app;
}

void App::show(WindowControl& window) {
  window.unminimise();
  window.show();
  window.focus();
  visible = true;
  place_frames = 3;
  window.request_frame();
}

void App::hide_or_minimise(WindowControl& window) {
  if (state.tray) {
    window.hide();
    visible = false;
  } else {
    window.minimise();
  }
}

void App::logic(WindowControl& window) {
  was_focused = focused;
  focused = window.focused();
  bool focus_lost = visible && was_focused && !focused;

  while (std::optional<ShellCommand> command = shell.try_recv()) {
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, ShellCommand::Toggle>) {
            // A click on the tray icon takes the focus before its toggle arrives (the notification
            // area becomes the active window), and the flyout may have hidden itself for that: a
            // window that had the focus a moment ago is hidden, or stays hidden. That explains one
            // toggle; the next click shows the window again.
            const bool click_took_focus =
                state.tray && !focused &&
                (focus_lost || std::chrono::steady_clock::now() - focus_lost_at < kFocusTakenByAClick);
            if (click_took_focus) {
              focus_lost = false;
              focus_lost_at = {};
            }
            if (!focused && !click_took_focus) {
              show(window);
            } else if (visible) {
              hide_or_minimise(window);
            }
          } else if constexpr (std::is_same_v<C, ShellCommand::Show>) {
            show(window);
          } else if constexpr (std::is_same_v<C, ShellCommand::Activate>) {
            if (c.link) state.open_link(*c.link);
            show(window);
          } else {
            state.quitting = true;
            window.close();
          }
        },
        command->value);
  }

  state.drain_results(effects);

  // The flyout hides itself when it loses the focus or on Escape, but only once placed, so that
  // being shown and moved cannot hide it again, and never without a tray icon to bring it back.
  if (visible && state.tray && place_frames == 0) {
    if (was_focused && !focused) {
      if (!state.nt_picking_folder) {
        window.hide();
        visible = false;
      }
    } else if (focused && GImGui->ActiveId == 0 && escape_pressed()) {
      window.hide();
      visible = false;
    }
  }
  // Taken after the hide, which can take long (wine waits up to 2 s for a window manager to
  // confirm it), so that the toggle of the click that took the focus, sent meanwhile, still
  // counts as near.
  if (focus_lost) focus_lost_at = std::chrono::steady_clock::now();
}

void App::place(WindowControl& window) {
  --place_frames;
  std::optional<WorkArea> area;
  if (auto desktop = platform::work_area()) {
    float scale = window.pixels_per_point();
    area = WorkArea{desktop->left / scale, desktop->top / scale, desktop->right / scale, desktop->bottom / scale};
  } else if (auto monitor = window.monitor_size()) {
    area = WorkArea{0, 0, monitor->first, monitor->second - kTaskbarGuess};
  }
  if (area) {
    if (area->right - area->left > kWindowWidth && area->bottom - area->top > kWindowHeight) {
      state.work_area = area;
      window.move(area->right - kWindowWidth - kEdgeGap, area->bottom - kWindowHeight - kEdgeGap);
    }
  }
  window.request_frame(30ms);
}

void App::ui(WindowControl& window) {
  if (window.close_requested() && !state.quitting && state.tray) {
    window.cancel_close();
    window.hide();
    visible = false;
  }
  if (show_pending) {
    show_pending = false;
    show(window);
  }
  if (place_frames > 0) place(window);

  state.scan_enabled->store(visible && state.page.is<Page::Tunnels>() &&
                            state.config.device_token.has_value() && config::server(state.config).has_value());
  // Hidden or minimised, the window only keeps its state: the pages are laid out again, from the
  // state as it is then, in the first frame that can be seen.
  if (!window.can_be_seen()) return;

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ImVec2 origin = viewport->Pos;
  const ImVec2 size = viewport->Size;

  // The root: the whole window, PANEL_FILL, with the border along its edge.
  ImGui::SetNextWindowPos(origin);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin("vardune", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar(3);
  // Lines of exactly one pixel are filled rectangles: the toolkit's anti-aliased strokes would
  // spread them over two half-lit rows.
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 end(origin.x + size.x, origin.y + size.y);
  const ImU32 hairline = im_color(HAIRLINE);
  draw->AddRectFilled(origin, ImVec2(end.x, origin.y + 1), hairline);
  draw->AddRectFilled(ImVec2(origin.x, end.y - 1), end, hairline);
  draw->AddRectFilled(ImVec2(origin.x, origin.y + 1), ImVec2(origin.x + 1, end.y - 1), hairline);
  draw->AddRectFilled(ImVec2(end.x - 1, origin.y + 1), ImVec2(end.x, end.y - 1), hairline);

  // Top bar: 52 high, 16 in from each side.
  ImGui::SetCursorScreenPos(ImVec2(origin.x + kTopBarMargin, origin.y));
  ImGui::BeginChild("top-bar", ImVec2(size.x - 2 * kTopBarMargin, kTopBarHeight), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  top_bar(*this, window);
  ImGui::EndChild();
  draw->AddRectFilled(ImVec2(origin.x, origin.y + kTopBarHeight), ImVec2(end.x, origin.y + kTopBarHeight + 1),
                      im_color(FIELD_STROKE));

  // The page.
  ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + kTopBarHeight + 1));
  page_area(*this, window);
  ImGui::End();

  // Notices float above the page and go away by themselves.
  state.expire_notices();
  if (!state.notices.empty()) {
    window.request_frame(250ms);
    ImGui::SetNextWindowPos(ImVec2(origin.x + size.x / 2, origin.y + size.y - kNoticeBottom), ImGuiCond_Always,
                            ImVec2(0.5f, 1.0f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(kNoticeWidth, 0), ImVec2(kNoticeWidth, size.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin("notices", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
    ImGui::PopStyleVar(2);
    std::optional<std::size_t> clicked = notice_list(state.notices);
    ImGui::End();
    if (clicked) state.click_notice(*clicked);
  }
}

}  // namespace vardune::gui
