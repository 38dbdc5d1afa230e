/*
 * Test fixtures that run the real program under a private Xvfb display and drive it from outside.
 * Child wraps one spawned process, with optional stdin/stdout pipes and a cached exit status.
 * XServer owns the Xvfb process, an Xlib connection, and an optional trayer process, and offers
 * screenshots, window lookup and xdotool runs on that display. Desktop builds a temporary home on
 * top of an XServer and starts `vardune gui` there with the test hook enabled. It then talks to
 * the hook line by line over the Child's pipes. Its environment() is shared by the first start and
 * by any later starts.
 */
#include "desktop/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#undef Status

extern char** environ;

namespace vardune::gui::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Builds the full environment for a child. The inherited entries come first, minus any key that an
// override replaces. Any display variable or VARDUNE_ prefix the test runner had is dropped, so
// only the fixture's own values reach the program.
std::vector<std::string> base_environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Keys are compared up to the first '='. An override "HOME=/x" replaces the inherited
    // "HOME=/root" even though the values differ.
    for (const std::string& o : overrides) replaced |= o.substr(0, o.find('=')) == key;
    // rfind with position 0 matches only at the start, so this is a prefix test for "VARDUNE_".
    if (!replaced && key != "DISPLAY" && key != "WAYLAND_DISPLAY" && key.rfind("VARDUNE_", 0) != 0) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// The pointers borrow from `strings`, so that vector must outlive the returned array. The trailing
// nullptr is the terminator that posix_spawn expects for argv and envp.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Values are pasted into the JSON as they are, so `server` and `token` must hold no quote or
// backslash.
std::string linked_config(const std::string& server, const std::string& token) {
  return R"({"server_url": ")" + server + R"(", "device_token": ")" + token +
         R"(", "accept_invalid_certs": false, "update_checked_at": 0, "update_latest": null})";
}

// The condition is tested before the clock, so a zero limit still checks it once. running() relies
// on that.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipes,
             const std::filesystem::path& err) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes) {
    // O_CLOEXEC keeps the parent's ends from leaking into this or any other child. The dup2
    // targets 0 and 1 do not inherit the flag, so the child keeps them.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    // Without pipes the child reads end-of-file and its output is discarded, so it can never block
    // on the test.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // Created or truncated with mode 0600, so each start gets a fresh error file.
  if (!err.empty()) posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto args = c_strings(argv);
  // full_env must stay alive until posix_spawnp returns, because envp points into its strings.
  std::vector<std::string> full_env = base_environment(env);
  auto envp = c_strings(full_env);
  int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipes) {
    // The parent closes the child's ends so that read_line sees end-of-file once the child and its
    // descendants close stdout.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(rc));
  }
}

// The adopted process is killed and reaped by kill_now, just like a spawned one. It has no pipes.
Child Child::adopt(int pid) {
  Child child;
  child.pid_ = pid;
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Swapping rather than copying hands this object's old process to `other`, which kills it when
// destroyed. `child_ = Child(...)` therefore ends any process held before. A default Child holds
// pid -1, so its swapped-in state is harmless.
Child& Child::operator=(Child&& other) noexcept {
  std::swap(pid_, other.pid_);
  std::swap(in_, other.in_);
  std::swap(out_, other.out_);
  std::swap(buffer_, other.buffer_);
  std::swap(status_, other.status_);
  return *this;
}

Child::~Child() {
  kill_now();
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

void Child::send(const std::string& line) {
  std::string data = line + "\n";
  (void)!write(in_, data.data(), data.size());
}

// Reads in 4096-byte chunks and keeps any bytes past the first newline in buffer_ for the next
// call.
std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (true) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    // A timeout or an interrupted poll loops back, and the deadline check above then decides
    // whether to give up.
    if (poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      // A last line without its newline (xclip -o prints none) is a line all the same.
      if (buffer_.empty()) return std::nullopt;
      return std::exchange(buffer_, std::string());
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// The status is stored once it is known, so later calls, and kill_now, see the process as already
// reaped.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  eventually(
      [&] {
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
        // An exit code is 0 to 255. A death by signal is stored as -1, the same value kill_now
        // records.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return true;
      },
      limit);
  return status_;
}

// wait(0ms) performs a single non-blocking waitpid, so this never sleeps.
bool Child::running() { return pid_ >= 0 && !wait(0ms); }

double Child::cpu_seconds() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The fields after the command name, which may hold blanks, start at the third (the state);
  // utime and stime are the 14th and 15th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoll(field);
  }
  // Clock ticks are converted to seconds. For example, utime 180 plus stime 70 at 100 ticks per
  // second gives 2.5.
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void Child::kill_now() {
  // Nothing is done for an empty or already-reaped Child, so repeated calls and destructors are
  // harmless.
  if (pid_ < 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  // A blocking reap after SIGKILL leaves no zombie behind.
  waitpid(pid_, &raw, 0);
  status_ = -1;
}

bool Screen::write_png(const std::filesystem::path& path) const {
  // The row stride is width*3 bytes, matching the packed layout that screenshot() fills.
  return stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
}

namespace {

// The tests look at windows that other programs make and destroy (the program under test, the
// notification area, their menus) at any moment: a window may go between listing the tree and
// reading its properties. Such a look reads as "gone" (the call returns 0). Xlib's default handler
// ends the process on any error instead, and that exit hung the test until ctest's limit; any
// other error still ends the test at once, with its text.
int windows_may_vanish(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) return 0;
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::fprintf(stderr, "X error %d (%s), request %d\n", error->error_code, text, error->request_code);
  // abort rather than exit, so the test stops at once with the printed text.
  std::abort();
}

}  // namespace

XServer::XServer() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // The server picks a free display number itself and writes it to the descriptor we give it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child does not need the read end. The write end is passed by number through -displayfd.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                                   "-nolisten", "tcp", "-noreset"};
  auto args = c_strings(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copy of the write end, so the read loop below sees end-of-file if Xvfb
  // dies.
  close(fds[1]);
  if (rc != 0) throw std::runtime_error("Xvfb is not installed (scripts/setup.sh installs it)");
  std::string number;
  char c;
  pollfd fd{fds[0], POLLIN, 0};
  const int patience_ms = static_cast<int>(kPatience.count());
  while (poll(&fd, 1, patience_ms) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // The Xvfb process is adopted before the throw, so it is still killed if the display cannot be
  // opened.
  xvfb_ = Child::adopt(pid);
  name_ = ":" + number;
  display_ = number.empty() ? nullptr : XOpenDisplay(name_.c_str());
  if (!display_) throw std::runtime_error("Xvfb did not start");
  // The handler is installed only after the connection opens, and it covers every later Xlib call
  // in the process.
  XSetErrorHandler(&windows_may_vanish);
}

XServer::~XServer() {
  // The tray and the connection go first and Xvfb goes last, so none of them is left talking to a
  // dead server.
  tray_.kill_now();
  if (display_) XCloseDisplay(display_);
  xvfb_.kill_now();
}

Screen XServer::screenshot() const {
  Window root = DefaultRootWindow(display_);
  XWindowAttributes attributes;
  XGetWindowAttributes(display_, root, &attributes);
  XImage* image = XGetImage(display_, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  Screen screen;
  screen.width = attributes.width;
  screen.height = attributes.height;
  screen.rgb.resize(static_cast<std::size_t>(screen.width) * screen.height * 3);
  for (int y = 0; y < screen.height; ++y) {
    for (int x = 0; x < screen.width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      std::uint8_t* p = &screen.rgb[(static_cast<std::size_t>(y) * screen.width + x) * 3];
      // This assumes the 24-bit TrueColor layout of the Xvfb screen, with red in bits 16 to 23.
      // For example, 0x336699 becomes r 0x33, g 0x66, b 0x99.
      p[0] = (pixel >> 16) & 0xFF;
      p[1] = (pixel >> 8) & 0xFF;
      p[2] = pixel & 0xFF;
    }
  }
  XDestroyImage(image);
  return screen;
}

void XServer::set_work_area(std::optional<std::vector<long>> area) {
  Window root = DefaultRootWindow(display_);
  Atom property = XInternAtom(display_, "_NET_WORKAREA", False);
  if (area) {
    // For format 32, Xlib takes an array of long, hence the vector<long>. The count is in
    // elements, which is four per desktop for x, y, width and height.
    XChangeProperty(display_, root, property, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(area->data()), static_cast<int>(area->size()));
  } else {
    XDeleteProperty(display_, root, property);
  }
  // XSync waits until the server has applied the change, so the program can see it before the test
  // goes on.
  XSync(display_, False);
}

bool XServer::start_tray() {
  tray_ = Child({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                 "--SetDockType", "false", "--SetPartialStrut", "false"},
                {"DISPLAY=" + name_}, false);
  Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
  // trayer has no pipes, so readiness is judged by its claim on the screen-0 tray selection.
  return eventually([&] { return XGetSelectionOwner(display_, selection) != None; });
}

bool XServer::stop_tray() {
  tray_.kill_now();
  Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
  return eventually([&] { return XGetSelectionOwner(display_, selection) == None; });
}

bool XServer::xdotool(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Pipes are opened only when output is wanted. Otherwise xdotool writes to /dev/null.
  Child child(argv, {"DISPLAY=" + name_}, out != nullptr);
  if (out) {
    out->clear();
    while (auto line = child.read_line()) *out += *line + "\n";
  }
  // An xdotool that has not ended within kPatience counts as a failure.
  return child.wait() == 0;
}

std::optional<Window> XServer::find_window(const std::string& instance, const std::string& klass) const {
  // A depth-first, pre-order walk from the root, so a parent that matches wins over its children.
  std::function<std::optional<Window>(Window)> search = [&](Window window) -> std::optional<Window> {
    XClassHint hint{};
    if (XGetClassHint(display_, window, &hint)) {
      bool match = instance == (hint.res_name ? hint.res_name : "") && klass == (hint.res_class ? hint.res_class : "");
      XFree(hint.res_name);
      XFree(hint.res_class);
      if (match) return window;
    }
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    // A window that vanished mid-walk makes XQueryTree fail through the error handler. Only that
    // branch is given up.
    if (!XQueryTree(display_, window, &root_return, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) found = search(children[i]);
    if (children) XFree(children);
    return found;
  };
  return search(DefaultRootWindow(display_));
}

bool XServer::viewable(Window window) const {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
}

XServer::Geometry XServer::geometry(Window window) const {
  // Zero-initialised, so a window that is gone reads as zero size.
  XWindowAttributes attributes{};
  XGetWindowAttributes(display_, window, &attributes);
  int x = 0, y = 0;
  Window child;
  // Translating the window's (0,0) into root coordinates gives its absolute screen position,
  // whatever its parents are.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return {x, y, attributes.width, attributes.height};
}

Desktop::Desktop(XServer& x, std::vector<std::string> args) : Desktop(x, std::move(args), "") {}

Desktop::Desktop(XServer& x, std::vector<std::string> args, const std::string& config_json,
                 std::vector<std::string> env)
    : x_(x), env_(std::move(env)) {
  char pattern[] = "/tmp/vardune-desktop-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` must be a writable array.
  home_ = mkdtemp(pattern);
  if (!config_json.empty()) {
    std::filesystem::create_directories(home_ / "config" / "vardune");
    // The file is placed under XDG_CONFIG_HOME, which environment() points at home_/config.
    std::ofstream(home_ / "config" / "vardune" / "config.json") << config_json;
  }
  std::vector<std::string> argv = {VARDUNE_BINARY, "gui"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The hook reads commands on stdin and answers on stdout, so this child always has pipes.
  child_ = Child(argv, environment(), true);
}

Desktop::~Desktop() {
  child_.kill_now();
  std::error_code ignored;
  // The error code is ignored so that a failed cleanup cannot throw from the destructor.
  std::filesystem::remove_all(home_, ignored);
}

// GCC 12 takes the copy of a short string in std::string's move constructor, inlined here from
// operator+, for one that runs past the string's end; it does not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
std::vector<std::string> Desktop::environment() const {
  // The release check at start-up goes to a loopback port where nothing listens.
  std::vector<std::string> env = {"DISPLAY=" + x_.name(), "HOME=" + home_.string(),
                                  "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                  "XDG_DATA_HOME=" + (home_ / "data").string(), "VARDUNE_RELEASE_URL=http://127.0.0.1:9"};
  // The caller's entries come after the fixed ones, so base_environment drops the inherited copies
  // of their keys too.
  env.insert(env.end(), env_.begin(), env_.end());
  // Last, as run_again leaves it out.
  env.push_back("VARDUNE_GUI_TEST_HOOK=1");
  return env;
}
#pragma GCC diagnostic pop

std::string Desktop::ask(const std::string& command) {
  child_.send(command);
  const std::optional<std::string> line = child_.read_line();
  if (!line) return "(no answer)";
  // The hook sends a line break inside an answer as "\n" and a backslash as "\\".
  std::string answer;
  for (std::size_t i = 0; i < line->size(); ++i) {
    // A lone backslash at the end is kept as it is. For example, `a\nb\\c` decodes to "a", a
    // newline, then "b\c".
    if ((*line)[i] == '\\' && i + 1 < line->size()) {
      ++i;
      answer += (*line)[i] == 'n' ? '\n' : (*line)[i];
    } else {
      answer += (*line)[i];
    }
  }
  return answer;
}

std::string Desktop::state(const std::string& key) {
  std::string line = ask("state");
  std::string needle = " " + key + "=";
  auto at = line.find(needle);
  if (at == std::string::npos) return "(missing)";
  at += needle.size();
  // The link value may hold spaces, so it runs up to " error: ". Any other key ends at the next
  // space. In "state mode=idle link=x y error: z", key "mode" yields "idle".
  auto end = key == "link" ? line.find(" error: ", at) : line.find(' ', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::uint64_t Desktop::frames() {
  std::string line = ask("frames");
  // "frames 42" yields 42. Any other answer, including "(no answer)", yields 0.
  return line.rfind("frames ", 0) == 0 ? std::stoull(line.substr(7)) : 0;
}

void Desktop::sync() { ask("sync"); }

Window Desktop::window() {
  std::optional<Window> found;
  // The window is looked up by its WM_CLASS instance and class. If it never appears within
  // kPatience, window() returns 0.
  eventually([&] { return (found = x_.find_window("vardune", "dev.vardune.cli")).has_value(); });
  return found.value_or(0);
}

int Desktop::run_again(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VARDUNE_BINARY, "gui"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = environment();
  env.pop_back();  // no hook: a second start that stays would wait on our pipe otherwise
  Child again(argv, env, false);
  // -2 means the process was still running after kPatience. `again` then kills it when it goes out
  // of scope.
  return again.wait().value_or(-2);
}

Child Desktop::start_again(const std::vector<std::string>& args, const std::filesystem::path& err) {
  std::vector<std::string> argv = {VARDUNE_BINARY, "gui"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = environment();
  env.pop_back();  // no hook, as in run_again
  // The returned Child owns the process, which ends when the caller's object is destroyed.
  return Child(argv, env, false, err);
}

}  // namespace vardune::gui::testing
