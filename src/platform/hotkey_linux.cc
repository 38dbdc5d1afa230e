/*
 * Grabs Super+Shift+T on the X root window and reports its presses and releases.
 * register_super_shift_t builds an X11HotKey and calls grab, which finds the T keycode, grabs the
 * combination once for each CapsLock and NumLock variant, turns on detectable auto-repeat and
 * starts the X11Thread with on_event. The destructor joins that thread before it ungrabs the same
 * variants. down_ is touched only by on_event and drops repeated presses until a release comes.
 */
#include "platform/hotkey.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "platform/x11_thread.h"

// Xlib names a type "Status" by macro; ours is the one meant below.
#undef Status

namespace vardune::platform {
namespace {

// The modifier bit that NumLock sets on this server (it varies), or 0.
unsigned num_lock_mask(Display* display) {
  unsigned mask = 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  // Each of the 8 modifier rows is searched; with no NumLock keycode the loop never runs and the
  // mask stays 0. Example: NumLock found at index 4 gives 1 << 4 = 16.
  for (int modifier = 0; num_lock && modifier < 8; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) mask = 1u << modifier;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

class X11HotKey final : public HotKey {
 public:
  explicit X11HotKey(std::function<void(HotKeyEvent)> handler) : handler_(std::move(handler)) {}
  // Joining first means on_event can no longer run while the grabs are undone.
  ~X11HotKey() override {
    x_.join();
    if (Display* display = x_.display()) {
      for (unsigned variant : variants_) XUngrabKey(display, keycode_, modifiers_ | variant, root_);
      XFlush(display);
    }
  }

  Status grab() {
    Display* display = x_.display();
    if (!display) return Error("No desktop session for the hot key");
    root_ = DefaultRootWindow(display);
    keycode_ = XKeysymToKeycode(display, XK_t);
    if (!keycode_) return Error("The T key is missing from the keyboard map");
    modifiers_ = Mod4Mask | ShiftMask;
    unsigned num = num_lock_mask(display);
    // With CapsLock or NumLock on the server reports extra modifier bits; each variant is grabbed.
    variants_ = {0, LockMask};
    // With NumLock at 16 the list becomes 0, LockMask, 16 and 16 | LockMask, so there are four
    // grabs.
    if (num) variants_.insert(variants_.end(), {num, num | LockMask});
    bool grabbed = without_x_errors(display, [&] {
      for (unsigned variant : variants_) {
        XGrabKey(display, keycode_, modifiers_ | variant, root_, True, GrabModeAsync, GrabModeAsync);
      }
    });
    // When without_x_errors reports failure, every variant is ungrabbed so none stays half
    // registered, and the list is cleared so the destructor has nothing left to ungrab.
    if (!grabbed) {
      for (unsigned variant : variants_) XUngrabKey(display, keycode_, modifiers_ | variant, root_);
      variants_.clear();
      return Error("Another program holds Super+Shift+T");
    }
    // Held keys then repeat as presses only, without a release in between.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display, True, &supported);
    XSelectInput(display, root_, KeyPressMask | KeyReleaseMask);
    XFlush(display);
    x_.start([this](XEvent& event) { on_event(event); }, [] { return std::nullopt; }, [] {});
    return {};
  }

 private:
  void on_event(XEvent& event) {
    if (event.type != KeyPress && event.type != KeyRelease) return;
    if (event.xkey.keycode != keycode_) return;
    if (event.type == KeyPress) {
      if (down_) return;  // a repeat
      down_ = true;
      handler_({1, true});
    } else {
      down_ = false;
      handler_({1, false});
    }
  }

  X11Thread x_;
  std::function<void(HotKeyEvent)> handler_;
  Window root_ = 0;
  KeyCode keycode_ = 0;
  unsigned modifiers_ = 0;
  std::vector<unsigned> variants_;
  bool down_ = false;
};

}  // namespace

Result<std::unique_ptr<HotKey>> register_super_shift_t(std::function<void(HotKeyEvent)> handler) {
  auto hotkey = std::make_unique<X11HotKey>(std::move(handler));
  if (Status grabbed = hotkey->grab(); !grabbed) return std::move(grabbed).error();
  return std::unique_ptr<HotKey>(std::move(hotkey));
}

}  // namespace vardune::platform
