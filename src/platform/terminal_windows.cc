#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/terminal.h"
#include "platform/wide_windows.h"

namespace vardune::platform {
namespace {

Error io_error(DWORD code) { return Error("IO error: " + win32_code(code).message()); }

DWORD std_handle_id(StdStream stream) {
  switch (stream) {
    case StdStream::kIn: return STD_INPUT_HANDLE;
    case StdStream::kOut: return STD_OUTPUT_HANDLE;
    case StdStream::kErr: return STD_ERROR_HANDLE;
  }
  return STD_OUTPUT_HANDLE;
}

// Writes all of `text` to a console, as UTF-16 (the console's own text); false when it refused.
bool write_console(HANDLE console, std::string_view text) {
  const std::wstring wide = widen(text);
  for (std::size_t done = 0; done < wide.size();) {
    DWORD n = 0;
    if (!::WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(wide.size() - done), &n, nullptr) || n == 0)
      return false;
    done += n;
  }
  return true;
}

class WindowsConsole final : public Console {
 public:
  WindowsConsole(Handle in, Handle out, DWORD saved_in, DWORD saved_out)
      : in_(std::move(in)), out_(std::move(out)), saved_in_(saved_in), saved_out_(saved_out) {}
  ~WindowsConsole() override {
    ::SetConsoleMode(in_.get(), saved_in_);
    ::SetConsoleMode(out_.get(), saved_out_);
  }

  Result<Key> read_key() override {
    for (;;) {
      INPUT_RECORD record;
      DWORD n = 0;
      if (!::ReadConsoleInputW(in_.get(), &record, 1, &n)) return io_error(::GetLastError());
      if (n == 0) return Key{Key::kEnd};
      if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
      const auto& key = record.Event.KeyEvent;
      switch (key.wVirtualKeyCode) {
        case VK_RETURN: return Key{Key::kEnter};
        case VK_BACK: return Key{Key::kBackspace};
        case VK_UP: return Key{Key::kUp};
        case VK_DOWN: return Key{Key::kDown};
        case VK_LEFT: return Key{Key::kLeft};
        case VK_RIGHT: return Key{Key::kRight};
        case VK_ESCAPE: return Key{Key::kEscape};
        default: break;
      }
      const wchar_t c = key.uChar.UnicodeChar;
      if (c == 0) continue;  // a modifier or another key without text
      if (c == 0x03) return Key{Key::kInterrupt};
      if (c == 0x04 || c == 0x1A) return Key{Key::kEnd};
      if (c < 0x20) return Key{Key::kOther};
      if (c >= 0xD800 && c <= 0xDBFF) {
        high_surrogate_ = c;
        continue;
      }
      if (c >= 0xDC00 && c <= 0xDFFF) {
        const char32_t cp = high_surrogate_ ? 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (c - 0xDC00) : 0xFFFD;
        high_surrogate_ = 0;
        return Key{Key::kChar, cp};
      }
      return Key{Key::kChar, static_cast<char32_t>(c)};
    }
  }

  Status write(std::string_view text) override {
    if (!write_console(out_.get(), text)) return io_error(::GetLastError());
    return {};
  }

 private:
  Handle in_;
  Handle out_;
  DWORD saved_in_;
  DWORD saved_out_;
  wchar_t high_surrogate_ = 0;
};

Handle open_console(const wchar_t* name) {
  return Handle(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
}

std::atomic<bool> g_armed{false};
DWORD g_saved_input_mode = 0;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

void give_terminal_back() {
  if (!g_armed.exchange(false)) return;
  ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), g_saved_input_mode);
  static constexpr char kLeave[] = "\x1b[0m\x1b[?1049l\x1b[?25h";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), kLeave, sizeof kLeave - 1, &n, nullptr);
}

LONG WINAPI restore_on_crash(EXCEPTION_POINTERS* info) {
  give_terminal_back();
  return g_previous_filter ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void restore_on_abort(int sig) {
  give_terminal_back();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

bool is_terminal(StdStream stream) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(std_handle_id(stream)), &mode) != 0;
}

void write_std(StdStream stream, std::string_view text) {
  static std::mutex lock;  // two threads' lines never interleave
  const std::lock_guard hold(lock);
  // Whatever the C runtime still holds for the stream goes first.
  std::fflush(stream == StdStream::kErr ? stderr : stdout);
  const HANDLE h = ::GetStdHandle(std_handle_id(stream));
  if (!h || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    write_console(h, text);
    return;
  }
  for (std::size_t done = 0; done < text.size();) {
    DWORD n = 0;
    if (!::WriteFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0) return;
    done += n;
  }
}

std::optional<int> terminal_columns(StdStream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(std_handle_id(stream)), &info)) return std::nullopt;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? std::optional<int>(columns) : std::nullopt;
}

std::optional<CellSize> console_window_size() {
  // The active screen buffer, which is the one a full-screen program draws on (not always the
  // one behind standard output); its window is what the person sees.
  const Handle out = open_console(L"CONOUT$");
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!out || !::GetConsoleScreenBufferInfo(out.get(), &info)) return std::nullopt;
  const CellSize size{info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
  if (size.columns <= 0 || size.rows <= 0) return std::nullopt;
  return size;
}

std::optional<unsigned> console_text_attributes() {
  // The active screen buffer: the one the terminal library draws on once it has started.
  const Handle out = open_console(L"CONOUT$");
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!out || !::GetConsoleScreenBufferInfo(out.get(), &info)) return std::nullopt;
  return static_cast<unsigned>(info.wAttributes & 0xFF);
}

void set_env(const char* name, const std::string& value) {
  // The system's copy, which env() and child processes read, and the C library's, for getenv.
  ::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
  _putenv_s(name, value.c_str());
}

std::optional<std::string> env(const char* name) {
  const std::wstring wide_name = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);
  }
}

Result<std::unique_ptr<Console>> open_prompt_console() {
  if (!is_terminal(StdStream::kErr)) return Error("IO error: not a terminal");
  // Keys come from the console itself, so that a prompt works with standard input redirected.
  Handle in = open_console(L"CONIN$");
  Handle out = open_console(L"CONOUT$");
  DWORD saved_in = 0, saved_out = 0;
  if (!in || !out || !::GetConsoleMode(in.get(), &saved_in) || !::GetConsoleMode(out.get(), &saved_out))
    return Error("IO error: not a terminal");
  // No echo, no line editing, and Ctrl+C arrives as a key instead of a signal.
  const DWORD raw_in = (saved_in & ~(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_EXTENDED_FLAGS;
  if (!::SetConsoleMode(in.get(), raw_in)) return io_error(::GetLastError());
  // Prompts draw with escape sequences.
  ::SetConsoleMode(out.get(), saved_out | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return std::unique_ptr<Console>(new WindowsConsole(std::move(in), std::move(out), saved_in, saved_out));
}

Result<std::unique_ptr<Console>> open_console_device(const std::string&) {
  return Error("Terminal devices by path are not available in this build");
}

Result<std::unique_ptr<PseudoTerminal>> PseudoTerminal::open() {
  return Error("Pseudo-terminals are not available in this build");
}

bool use_utf8_ctype() {
  // The console then shows UTF-8 output as such; the C library's character type stays, since
  // the terminal library writes wide characters to the console directly.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  return true;
}

void arm_terminal_restore_on_fatal_signal() {
  if (!::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &g_saved_input_mode)) return;
  g_armed = true;
  g_previous_filter = ::SetUnhandledExceptionFilter(restore_on_crash);
  std::signal(SIGABRT, restore_on_abort);
}

void disarm_terminal_restore_on_fatal_signal() {
  if (!g_armed.exchange(false)) return;
  ::SetUnhandledExceptionFilter(g_previous_filter);
  std::signal(SIGABRT, SIG_DFL);
}

}  // namespace vardune::platform
