#include "gui/window_shell.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "gui/frame_request.h"
#include "gui/pass_pacing.h"
#include "platform/toolkit_libraries.h"
#include "platform/window.h"

// The OpenGL entry points the shell itself needs; the toolkit's renderer loads its own.
extern "C" {
void glViewport(int, int, int, int);
void glClearColor(float, float, float, float);
void glClear(unsigned int);
void glReadPixels(int, int, int, int, unsigned int, unsigned int, void*);
void glPixelStorei(unsigned int, int);
void glFinish();
void glGenTextures(int, unsigned*);
void glDeleteTextures(int, const unsigned*);
void glBindTexture(unsigned, unsigned);
void glTexParameteri(unsigned, unsigned, int);
void glTexImage2D(unsigned, int, int, int, int, int, unsigned, unsigned, const void*);
}

namespace vardune::gui {
namespace {

constexpr unsigned kColorBufferBit = 0x4000;
constexpr unsigned kRgba = 0x1908;
constexpr unsigned kUnsignedByte = 0x1401;
constexpr unsigned kPackAlignment = 0x0D05;
constexpr unsigned kUnpackAlignment = 0x0CF5;
constexpr unsigned kTexture2D = 0x0DE1;
constexpr unsigned kMinFilter = 0x2801;
constexpr unsigned kMagFilter = 0x2800;
constexpr int kLinear = 0x2601;
constexpr int kNearest = 0x2600;

using Clock = std::chrono::steady_clock;

std::mutex requester_mu;
std::function<void(std::chrono::milliseconds)> requester;

std::string last_glfw_error;

void remember_glfw_error(int, const char* description) { last_glfw_error = description ? description : ""; }

// What other threads may touch: whether the window still exists and whether it was woken.
struct Shared {
  std::mutex mu;
  bool open = true;
  std::atomic<bool> woken{false};
};

class GlfwWindow final : public WindowControl {
 public:
  GlfwWindow(GLFWwindow* window, std::shared_ptr<Shared> shared) : window_(window), shared_(std::move(shared)) {}

  void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
  void cancel_close() override {
    glfwSetWindowShouldClose(window_, GLFW_FALSE);
    close_requested_ = false;
  }
  void show() override {
    // Desktops drop these hints from a window that was hidden; they go back before each showing.
    platform::set_flyout_hints(window_);
    glfwShowWindow(window_);
    shown_ = true;
    damaged_ = true;
  }
  void hide() override {
    glfwHideWindow(window_);
    shown_ = false;
    // What was asked for was a frame to draw, and none will be drawn now.
    deadline_.reset();
  }
  void minimise() override { glfwIconifyWindow(window_); }
  void unminimise() override {
    if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) glfwRestoreWindow(window_);
  }
  void focus() override { glfwFocusWindow(window_); }
  void move(float x, float y) override {
    float scale = pixels_per_point();
    glfwSetWindowPos(window_, static_cast<int>(std::lround(x * scale)), static_cast<int>(std::lround(y * scale)));
  }
  void request_frame(std::chrono::milliseconds delay) override {
    auto at = Clock::now() + delay;
    if (!deadline_ || at < *deadline_) deadline_ = at;
    if (!asked_ || delay < *asked_) asked_ = delay;
  }
  void redraw() override { damaged_ = true; }
  std::function<void()> waker() override {
    return [shared = shared_] {
      std::lock_guard lock(shared->mu);
      if (!shared->open) return;
      shared->woken = true;
      glfwPostEmptyEvent();
    };
  }
  bool can_be_seen() const override { return shown_ && !iconified_; }
  bool focused() const override { return glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0; }
  bool close_requested() const override { return close_requested_; }
  std::optional<std::pair<float, float>> monitor_size() const override {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    if (!mode) return std::nullopt;
    float scale = pixels_per_point();
    return std::pair{mode->width / scale, mode->height / scale};
  }
  float pixels_per_point() const override { return scale_; }
  std::uintptr_t upload_texture(const std::uint8_t* rgba, int width, int height, bool nearest) override {
    unsigned texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(kTexture2D, texture);
    glTexParameteri(kTexture2D, kMinFilter, nearest ? kNearest : kLinear);
    glTexParameteri(kTexture2D, kMagFilter, nearest ? kNearest : kLinear);
    glPixelStorei(kUnpackAlignment, 1);
    glTexImage2D(kTexture2D, 0, static_cast<int>(kRgba), width, height, 0, kRgba, kUnsignedByte, rgba);
    return texture;
  }
  void free_texture(std::uintptr_t texture) override {
    unsigned id = static_cast<unsigned>(texture);
    glDeleteTextures(1, &id);
  }

  GLFWwindow* window_;
  std::shared_ptr<Shared> shared_;
  float scale_ = 1;
  std::optional<Clock::time_point> deadline_;
  // The shortest wait asked for during the pass under way.
  std::optional<std::chrono::milliseconds> asked_;
  bool close_requested_ = false;
  bool input_seen_ = true;
  // Shown by the program, and not minimised as the window manager (or Windows) reports it.
  bool shown_ = false;
  bool iconified_ = false;
  // The window's pixels were lost or never drawn (exposed, shown, restored): the next frame is
  // put on screen even when it draws what the last one drew.
  bool damaged_ = true;
  // The toolkit reads which keys are down once per frame, so a key pressed and released between
  // two frames (a quick key on a busy machine) would never be seen: such a key is shown to the
  // next frame as down and released in the one after.
  std::vector<int> pressed_between_frames_;
  std::vector<int> released_unseen_;
};

GlfwWindow* shell_of(GLFWwindow* window) { return static_cast<GlfwWindow*>(glfwGetWindowUserPointer(window)); }

// Every kind of input asks for a frame. These run first; the toolkit's own handlers are chained
// behind them when it installs its callbacks.
void install_input_callbacks(GLFWwindow* window) {
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { shell_of(w)->input_seen_ = true; });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { shell_of(w)->input_seen_ = true; });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { shell_of(w)->input_seen_ = true; });
  glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int, int action, int) {
    GlfwWindow* shell = shell_of(w);
    shell->input_seen_ = true;
    if (key < 0 || key >= static_cast<int>(IM_ARRAYSIZE(ImGuiIO::KeysDown))) return;
    auto& pressed = shell->pressed_between_frames_;
    if (action == GLFW_PRESS) {
      pressed.push_back(key);
    } else if (action == GLFW_RELEASE && std::find(pressed.begin(), pressed.end(), key) != pressed.end()) {
      shell->released_unseen_.push_back(key);
    }
  });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned) { shell_of(w)->input_seen_ = true; });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { shell_of(w)->input_seen_ = true; });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { shell_of(w)->input_seen_ = true; });
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) {
    shell_of(w)->input_seen_ = true;
    shell_of(w)->damaged_ = true;
  });
  glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int iconified) {
    GlfwWindow* shell = shell_of(w);
    shell->iconified_ = iconified != 0;
    if (shell->iconified_) shell->deadline_.reset();
    shell->input_seen_ = true;
    shell->damaged_ = true;
  });
  glfwSetWindowCloseCallback(window, [](GLFWwindow* w) {
    shell_of(w)->close_requested_ = true;
    shell_of(w)->input_seen_ = true;
  });
}

// What a frame would put on screen and what it would act on next: its draw lists, and the
// toolkit's hovered, active and focused items and the mouse buttons as it saw them. Two frames with
// the same digest look the same, and a third would look the same again.
std::uint64_t frame_digest(const ImDrawData& data) {
  std::uint64_t digest = 0;
  auto mix = [&digest](std::string_view bytes) {
    // Order matters: the same lists in another order are another picture.
    digest = (digest ^ std::hash<std::string_view>{}(bytes)) * 0x9E3779B97F4A7C15ull;
  };
  auto mix_value = [&mix](const auto& value) {
    mix(std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
  };
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList* list = data.CmdLists[i];
    mix(std::string_view(reinterpret_cast<const char*>(list->VtxBuffer.Data),
                         static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert)));
    mix(std::string_view(reinterpret_cast<const char*>(list->IdxBuffer.Data),
                         static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx)));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      mix_value(cmd.ClipRect);
      mix_value(cmd.TextureId);
      mix_value(cmd.VtxOffset);
      mix_value(cmd.IdxOffset);
      mix_value(cmd.ElemCount);
    }
  }
  const ImGuiContext& g = *GImGui;
  mix_value(g.HoveredId);
  mix_value(g.ActiveId);
  mix_value(g.NavId);
  mix_value(g.NavWindow);
  mix_value(g.HoveredWindow);
  mix_value(g.IO.MouseDown);
  return digest;
}

// The framebuffer's pixels, RGBA, rows from the top.
std::vector<std::uint8_t> read_pixels(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  glPixelStorei(kPackAlignment, 1);
  glReadPixels(0, 0, width, height, kRgba, kUnsignedByte, pixels.data());
  // The framebuffer's rows run bottom to top.
  std::vector<std::uint8_t> flipped(pixels.size());
  std::size_t row = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    std::copy_n(&pixels[(height - 1 - y) * row], row, &flipped[y * row]);
  }
  return flipped;
}

// Draws the toolkit's last frame into the back buffer.
void draw_frame(int width, int height) {
  glViewport(0, 0, width, height);
  glClearColor(0, 0, 0, 1);
  glClear(kColorBufferBit);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

// The pages lay out in points; on a scaled monitor the toolkit works in points too and draws
// into the larger framebuffer, with the pointer's pixels turned into points.
void use_points(float scale) {
  if (scale == 1) return;
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(io.DisplaySize.x / scale, io.DisplaySize.y / scale);
  io.DisplayFramebufferScale = ImVec2(scale, scale);
  if (io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX) {
    io.MousePos = ImVec2(io.MousePos.x / scale, io.MousePos.y / scale);
  }
}

// Glyphs rasterised at the monitor's pixel size, so that text stays sharp, and shown at their
// size in points. Before the atlas is first built.
void scale_fonts(float scale) {
  if (scale == 1) return;
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  for (ImFontConfig& config : atlas.ConfigData) config.SizePixels *= scale;
  atlas.Build();
  for (ImFont* font : atlas.Fonts) font->Scale = 1 / scale;
}

// Opens the window, hidden and undecorated, with an OpenGL 3 context; placing it comes next.
Result<GLFWwindow*> open_window(const WindowOptions& options) {
  glfwSetErrorCallback(remember_glfw_error);
  if (!glfwInit()) return Error("Could not open the vardune window", Error(last_glfw_error));
  platform::keep_toolkit_libraries();

  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.title.c_str());
  GLFWwindow* window = glfwCreateWindow(static_cast<int>(options.width), static_cast<int>(options.height),
                                        options.title.c_str(), nullptr, nullptr);
  if (!window) {
    Error cause(last_glfw_error);
    glfwTerminate();
    return Error("Could not open the vardune window", std::move(cause));
  }
  return window;
}

// Sizes the window in the monitor's pixels, gives it its icon and the flyout's hints, moves it
// where the options say, and shows it if they ask.
void place_window(GlfwWindow& shell, const WindowOptions& options) {
  GLFWwindow* window = shell.window_;
  shell.scale_ = platform::content_scale(window);
  // The size in points, in the monitor's pixels.
  const int pixel_width = static_cast<int>(std::lround(options.width * shell.scale_));
  const int pixel_height = static_cast<int>(std::lround(options.height * shell.scale_));
  glfwSetWindowSizeLimits(window, pixel_width, pixel_height, pixel_width, pixel_height);
  if (shell.scale_ != 1) glfwSetWindowSize(window, pixel_width, pixel_height);
  if (!options.icon_rgba.empty()) {
    GLFWimage icon{options.icon_size, options.icon_size, const_cast<unsigned char*>(options.icon_rgba.data())};
    glfwSetWindowIcon(window, 1, &icon);
  }
  platform::set_flyout_hints(window);
  if (options.position) shell.move(options.position->first, options.position->second);
  if (options.visible) glfwShowWindow(window);
  shell.shown_ = options.visible;
}

// Makes the window's context current and starts the toolkit on it, its input callbacks chained
// behind the shell's.
void start_toolkit(GLFWwindow* window) {
  glfwMakeContextCurrent(window);
  glfwSwapInterval(0);  // frames are drawn on demand; nothing is gained by waiting for a refresh
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  install_input_callbacks(window);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");
}

void close_window(GLFWwindow* window) {
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
}

// The window's passes. One is due after input or a wake-up and at a requested time; after input
// or a wake-up more follow while their frames still change. A pass runs the program's logic,
// builds the frame when the window can be seen, and puts it on screen unless it looks like the
// one shown.
class FrameLoop {
 public:
  FrameLoop(GlfwWindow& shell, WindowApp& app, PassWatcher* watcher) : shell_(shell), app_(app), watcher_(watcher) {}

  // Until the window is asked to close; the pass runs first, so that the program can refuse.
  void run() {
    while (true) {
      if (!wait_for_pass()) continue;
      const PassReport report = pass();
      if (watcher_) watcher_->pass_ended(report);
      if (glfwWindowShouldClose(shell_.window_)) return;
    }
  }

 private:
  // A frame acts on input the frame before could only show (a click is recognised on its release,
  // and the page it opens is drawn a frame later), so after input or a wake-up frames follow one
  // another until one changes nothing, at most kSettleFrames of them. A frame that draws exactly
  // what is on screen is not put there.
  static constexpr int kSettleFrames = 12;

  // Waits for events while no pass is due or the last one is too recent; true when one may run.
  bool wait_for_pass() {
    const bool due = shell_.input_seen_ || shell_.shared_->woken.load() || settle_ > 0;
    const PassPacing::Step step = pacing_.next(due, shell_.deadline_);
    if (step.run) return true;
    if (step.wait) {
      glfwWaitEventsTimeout(step.wait->count());
    } else {
      glfwWaitEvents();
    }
    return false;
  }

  PassReport pass() {
    const Clock::time_point started = pacing_.pass_started();
    const bool caused_by_input = shell_.input_seen_ || shell_.shared_->woken.load();
    shell_.input_seen_ = false;
    shell_.shared_->woken = false;
    if (shell_.deadline_ && started >= *shell_.deadline_) shell_.deadline_.reset();
    settle_ = caused_by_input ? kSettleFrames : std::max(0, settle_ - 1);

    glfwPollEvents();
    shell_.asked_.reset();
    const auto build_start = Clock::now();
    new_frame();
    app_.logic(shell_);
    app_.ui(shell_);
    PassReport report;
    if (shell_.can_be_seen()) {
      show_frame(build_start, report);
    } else {
      // The logic has taken in what woke the window; a frame nobody can see is not built.
      ImGui::EndFrame();
      settle_ = 0;
    }
    report.asked = shell_.asked_;
    shell_.close_requested_ = false;
    return report;
  }

  // Starts the toolkit's frame, with the keys pressed and released since the last one held down.
  void new_frame() {
    ImGuiIO& io = ImGui::GetIO();
    const std::vector<int> held = std::move(shell_.released_unseen_);
    shell_.released_unseen_.clear();
    shell_.pressed_between_frames_.clear();
    for (int key : held) io.KeysDown[key] = true;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    use_points(shell_.scale_);
    ImGui::NewFrame();
    for (int key : held) io.KeysDown[key] = glfwGetKey(shell_.window_, key) == GLFW_PRESS;
    // The frame after this one sees the release.
    if (!held.empty()) shell_.input_seen_ = true;
  }

  void show_frame(Clock::time_point build_start, PassReport& report) {
    ImGui::Render();
    const auto built = Clock::now();
    report.seen = true;
    report.build = built - build_start;
    const std::uint64_t digest = frame_digest(*ImGui::GetDrawData());
    const bool changed = digest != shown_digest_;
    shown_digest_ = digest;
    if (!changed) settle_ = 0;
    if (!changed && !shell_.damaged_) return;
    shell_.damaged_ = false;
    int width = 0, height = 0;
    glfwGetFramebufferSize(shell_.window_, &width, &height);
    draw_frame(width, height);
    glfwSwapBuffers(shell_.window_);
    report.shown = true;
    report.finish = [built] {
      glFinish();
      return Clock::now() - built;
    };
    report.width = width;
    report.height = height;
    // The back buffer's content is undefined once swapped: the same draw lists are drawn again.
    report.pixels = [width, height] {
      draw_frame(width, height);
      return read_pixels(width, height);
    };
  }

  GlfwWindow& shell_;
  WindowApp& app_;
  PassWatcher* watcher_;
  PassPacing pacing_;
  int settle_ = 0;
  std::optional<std::uint64_t> shown_digest_;
};

}  // namespace

void request_frame(std::chrono::milliseconds delay) {
  std::lock_guard lock(requester_mu);
  if (requester) requester(delay);
}

void set_frame_requester(std::function<void(std::chrono::milliseconds)> next) {
  std::lock_guard lock(requester_mu);
  requester = std::move(next);
}

Status run_window(const WindowOptions& options,
                  const std::function<std::unique_ptr<WindowApp>(WindowControl&)>& create, PassWatcher* watcher) {
  Result<GLFWwindow*> window = open_window(options);
  if (!window) return std::move(window).error();
  auto shared = std::make_shared<Shared>();
  GlfwWindow shell(*window, shared);
  glfwSetWindowUserPointer(*window, &shell);
  place_window(shell, options);
  start_toolkit(*window);

  std::unique_ptr<WindowApp> app = create(shell);
  scale_fonts(shell.scale_);
  set_frame_requester([&shell](std::chrono::milliseconds delay) { shell.request_frame(delay); });
  FrameLoop(shell, *app, watcher).run();
  set_frame_requester(nullptr);
  {
    std::lock_guard lock(shared->mu);
    shared->open = false;
  }
  app.reset();
  close_window(*window);
  return {};
}

}  // namespace vardune::gui
