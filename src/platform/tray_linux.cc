// The tray icon through the X11 system-tray protocol: the icon is a small window that the
// notification area (the owner of _NET_SYSTEM_TRAY_S<screen>) embeds with XEmbed. The menu and
// the tooltip are override-redirect windows drawn here, text with the program's own font.
#include "platform/tray.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <stb_truetype.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "platform/tooltip_place.h"
#include "platform/x11_thread.h"

// Xlib names a type "Status" by macro; ours is the one meant below.
#undef Status

namespace vardune::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Opcode 0 of the system-tray protocol, the dock request; it goes in data.l[1] of the
// _NET_SYSTEM_TRAY_OPCODE message that embed sends, with the icon window in data.l[2].
constexpr long kRequestDock = 0;
// XEmbed's mapped flag, the second word of _XEMBED_INFO: it asks the embedder to map the icon,
// which this code never maps itself.
constexpr long kXEmbedMapped = 1;
// Colours are 0xRRGGBB, the layout Canvas stores and put converts to the window's visual.
constexpr std::uint32_t kMenuFill = 0x1C1A17;
constexpr std::uint32_t kMenuBorder = 0x3A3835;
constexpr std::uint32_t kMenuHover = 0x2C2924;
constexpr std::uint32_t kMenuText = 0xFAFAF9;
constexpr std::uint32_t kSeparator = 0x34312D;
// Behind a translucent icon pixel when the notification area offers no visual with alpha.
constexpr std::uint32_t kIconBackdrop = 0x2B2B2B;
// Pixel height passed to stbtt_ScaleForPixelHeight; line_height rounds it to 14.
constexpr float kTextSize = 14;
// Menu rows stack from kMenuPadding down, each item kItemHeight and each separator
// kSeparatorHeight tall (see item_top).
constexpr int kItemHeight = 28;
constexpr int kSeparatorHeight = 9;
constexpr int kMenuPadding = 4;
// Enter and motion on the icon set tooltip_due_ this far ahead; the X thread is given that time
// and show_tooltip.
constexpr auto kTooltipDelay = std::chrono::milliseconds(500);

// Decodes UTF-8 leniently: a broken sequence becomes U+FFFD.
std::vector<int> codepoints(const std::string& text) {
  // Lead bytes pick the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4, and any
  // other byte of 0x80 or more gives 0. A bad lead byte or a sequence cut off by the end yields
  // one U+FFFD and moves on by a single byte.
  std::vector<int> out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // 0x7F >> length keeps the payload bits of the lead byte (0x1F, 0x0F, 0x07). For "é" (C3 A9):
    // 0xC3 & 0x1F = 0x03, then (0x03 << 6) | (0xA9 & 0x3F) = 0xE9.
    int cp = length == 1 ? c : c & (0x7F >> length);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

// A small 0xRRGGBB canvas that is put on a window in one request.
struct Canvas {
  // Pixels are row-major: (x, y) is at y * width + x.
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;

  Canvas(int w, int h, std::uint32_t fill) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, fill) {}

  // Fills the half-open box [x0, x1) × [y0, y1), clipped to the canvas; an empty or inverted box
  // changes nothing.
  void fill(int x0, int y0, int x1, int y1, std::uint32_t color) {
    for (int y = std::max(0, y0); y < std::min(height, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(width, x1); ++x) pixels[y * width + x] = color;
    }
  }

  // `coverage` is 0–255, as in a glyph bitmap; each channel is interpolated with rounding. Black
  // under white at 128: (0 * 127 + 255 * 128 + 127) / 255 = 128. Points off the canvas and zero
  // coverage are skipped.
  void blend(int x, int y, std::uint32_t color, int coverage) {
    if (x < 0 || y < 0 || x >= width || y >= height || coverage <= 0) return;
    std::uint32_t& dst = pixels[y * width + x];
    auto mix = [&](int shift) {
      int a = (dst >> shift) & 0xFF, b = (color >> shift) & 0xFF;
      return static_cast<std::uint32_t>((a * (255 - coverage) + b * coverage + 127) / 255) << shift;
    };
    dst = mix(16) | mix(8) | mix(0);
  }
};

// Without a loaded font, width guesses 8 pixels per byte and draw draws nothing, so the menu still
// opens at a usable size.
class Font {
 public:
  // The first font in the data is used. stb_truetype keeps a pointer into `data`, which is why the
  // font span must outlive the tray. Only the ascent is kept: draw puts the baseline that far
  // below a line's top.
  bool load(std::span<const unsigned char> data) {
    if (data.empty()) return false;
    if (!stbtt_InitFont(&info_, data.data(), stbtt_GetFontOffsetForIndex(data.data(), 0))) return false;
    scale_ = stbtt_ScaleForPixelHeight(&info_, kTextSize);
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&info_, &ascent, &descent, &gap);
    ascent_ = static_cast<int>(ascent * scale_ + 0.5f);
    loaded_ = true;
    return true;
  }

  // Advance widths plus kerning with the next codepoint, summed in unscaled font units times
  // scale_ and rounded once at the end so that per-glyph rounding does not add up.
  int width(const std::string& text) const {
    if (!loaded_) return static_cast<int>(text.size()) * 8;
    float x = 0;
    std::vector<int> cps = codepoints(text);
    for (std::size_t i = 0; i < cps.size(); ++i) {
      int advance = 0, bearing = 0;
      stbtt_GetCodepointHMetrics(&info_, cps[i], &advance, &bearing);
      x += advance * scale_;
      if (i + 1 < cps.size()) x += stbtt_GetCodepointKernAdvance(&info_, cps[i], cps[i + 1]) * scale_;
    }
    return static_cast<int>(x + 0.5f);
  }

  // Draws `text` with its line box's top at `top`.
  void draw(Canvas& canvas, int left, int top, const std::string& text, std::uint32_t color) const {
    if (!loaded_) return;
    float x = static_cast<float>(left);
    std::vector<int> cps = codepoints(text);
    for (std::size_t i = 0; i < cps.size(); ++i) {
      int w = 0, h = 0, xoff = 0, yoff = 0;
      unsigned char* bitmap = stbtt_GetCodepointBitmap(&info_, 0, scale_, cps[i], &w, &h, &xoff, &yoff);
      int origin = static_cast<int>(x + 0.5f);
      for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
          canvas.blend(origin + xoff + col, top + ascent_ + yoff + row, color, bitmap[row * w + col]);
        }
      }
      if (bitmap) stbtt_FreeBitmap(bitmap, nullptr);
      int advance = 0, bearing = 0;
      stbtt_GetCodepointHMetrics(&info_, cps[i], &advance, &bearing);
      x += advance * scale_;
      if (i + 1 < cps.size()) x += stbtt_GetCodepointKernAdvance(&info_, cps[i], cps[i + 1]) * scale_;
    }
  }

  // The nominal text size, not the font's own line metrics; the tooltip's height and the vertical
  // centring of menu items both use it.
  int line_height() const { return static_cast<int>(kTextSize + 0.5f); }

 private:
  stbtt_fontinfo info_{};
  float scale_ = 1;
  int ascent_ = 0;
  bool loaded_ = false;
};

// Counts trailing zero bits: a red mask of 0xFF0000 gives 16. A zero mask gives 0.
int channel_shift(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++shift;
  return shift;
}

// dock runs on the caller's thread and then starts the X thread, which runs on_event and
// show_tooltip from then on; the window fields are used there. docked_ is atomic because docked()
// may be read from any thread.
class X11Tray final : public Tray {
 public:
  // An entry's id is 1001 plus its index, with separators counted but given "": {Open, separator,
  // Quit} gives "1001", "", "1003". A font that fails to load leaves the fallback widths in use.
  explicit X11Tray(TrayOptions options) : options_(std::move(options)) {
    for (std::size_t i = 0; i < options_.menu.size(); ++i) {
      ids_.push_back(options_.menu[i].separator ? std::string() : std::to_string(1001 + i));
    }
    font_.load(options_.font);
  }

  // The X thread is joined first, so no event handler runs while the windows it draws on are
  // destroyed.
  ~X11Tray() override {
    x_.join();
    if (Display* d = x_.display()) {
      for (Window w : {menu_, tooltip_, icon_}) {
        if (w) XDestroyWindow(d, w);
      }
      if (colormap_) XFreeColormap(d, colormap_);
      XFlush(d);
    }
  }

  const std::vector<std::string>& item_ids() const override { return ids_; }
  bool docked() const override { return docked_.load(); }

  // Fails only without a display. A notification area that is absent or refuses the icon is not an
  // error: the icon waits for the next MANAGER message.
  Status dock() {
    Display* d = x_.display();
    if (!d) return Error("No desktop session for a tray icon");
    int screen = DefaultScreen(d);
    root_ = RootWindow(d, screen);
    // The selection is per screen: on screen 0 it is _NET_SYSTEM_TRAY_S0.
    selection_ = XInternAtom(d, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    manager_message_ = XInternAtom(d, "MANAGER", False);
    // A notification area that starts later (a panel that comes up after the program started at
    // login, or restarted) announces itself to the root window; listening before asking for the
    // owner leaves no gap in which it could go unheard. Without one, or with one that refuses the
    // icon, the icon waits for the next.
    XSelectInput(d, root_, kRootEvents);
    if (Window manager = XGetSelectionOwner(d, selection_); manager != None) (void)embed(manager);
    x_.start([this](XEvent& event) { on_event(event); }, [this] { return tooltip_due_; },
             [this] { show_tooltip(); });
    return {};
  }

 private:
  // Puts a new icon window into the notification area of `manager`: a new one each time, since
  // a new notification area may offer another visual.
  Status embed(Window manager) {
    // Dropping the old icon and colormap first means a second embed, after a new notification area
    // appears, leaks neither.
    Display* d = x_.display();
    destroy_icon();
    choose_visual(manager);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = 0;
    attributes.border_pixel = 0;
    attributes.colormap = colormap_;
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask | LeaveWindowMask |
                            PointerMotionMask | StructureNotifyMask;
    // The icon starts at its source size; a ConfigureNotify from the notification area later gives
    // the size it is drawn at.
    icon_width_ = icon_height_ = options_.icon_size;
    bool created = without_x_errors(d, [&] {
      icon_ = XCreateWindow(d, root_, 0, 0, options_.icon_size, options_.icon_size, 0, depth_, InputOutput, visual_,
                            CWBackPixel | CWBorderPixel | CWColormap | CWEventMask, &attributes);
    });
    if (!created || !icon_) return Error("Could not create the tray icon");
    XStoreName(d, icon_, options_.tooltip.c_str());
    // Notification areas size their icons from these hints.
    XSizeHints* size = XAllocSizeHints();
    size->flags = PMinSize | PBaseSize;
    size->min_width = size->base_width = options_.icon_size;
    size->min_height = size->base_height = options_.icon_size;
    XSetWMNormalHints(d, icon_, size);
    XFree(size);
    XClassHint hint{const_cast<char*>("vardune-tray"), const_cast<char*>("dev.vardune.cli")};
    XSetClassHint(d, icon_, &hint);
    Atom xembed_info = XInternAtom(d, "_XEMBED_INFO", False);
    // Word 0 is the XEmbed protocol version, 0; word 1 holds the flags.
    long info[2] = {0, kXEmbedMapped};
    XChangeProperty(d, icon_, xembed_info, xembed_info, 32, PropModeReplace, reinterpret_cast<unsigned char*>(info), 2);

    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = manager;
    request.xclient.message_type = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    request.xclient.format = 32;
    // data.l[0] is the timestamp, l[1] the opcode and l[2] the window to dock, as the system-tray
    // protocol lays out the request.
    request.xclient.data.l[0] = CurrentTime;
    request.xclient.data.l[1] = kRequestDock;
    request.xclient.data.l[2] = static_cast<long>(icon_);
    bool sent = without_x_errors(d, [&] { XSendEvent(d, manager, False, NoEventMask, &request); });
    if (!sent) return Error("The notification area refused the tray icon");
    XFlush(d);
    // Set once the request is sent, not confirmed; a ReparentNotify back to the root or a
    // DestroyNotify of the icon clears it again.
    docked_ = true;
    return {};
  }

  // Clearing icon_ and colormap_ keeps the destructor and a later embed from freeing them a second
  // time.
  void destroy_icon() {
    Display* d = x_.display();
    docked_ = false;
    hide_tooltip();
    if (icon_) XDestroyWindow(d, icon_);
    if (colormap_) XFreeColormap(d, colormap_);
    icon_ = 0;
    colormap_ = 0;
  }
  // A notification area that composites offers a visual with alpha; the icon then keeps its
  // round corners over any panel.
  void choose_visual(Window manager) {
    Display* d = x_.display();
    int screen = DefaultScreen(d);
    visual_ = DefaultVisual(d, screen);
    depth_ = DefaultDepth(d, screen);
    // With only_if_exists set, None means no client has made the atom, so no notification area can
    // have set it, and the default visual stays.
    Atom property = XInternAtom(d, "_NET_SYSTEM_TRAY_VISUAL", True);
    if (property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      int read = !Success;
      // A notification area that has just announced itself may be gone again already.
      without_x_errors(d, [&] {
        read = XGetWindowProperty(d, manager, property, 0, 1, False, XA_VISUALID, &type, &format, &count, &after, &data);
      });
      // Xlib returns format-32 property data as an array of long, hence the read through unsigned
      // long. Only a 32-bit visual is taken; any other offered visual leaves the default.
      if (read == Success && data && count == 1) {
        VisualID id = static_cast<VisualID>(*reinterpret_cast<unsigned long*>(data));
        XVisualInfo wanted{};
        wanted.visualid = id;
        int found = 0;
        if (XVisualInfo* info = XGetVisualInfo(d, VisualIDMask, &wanted, &found); info && found > 0) {
          if (info->depth == 32) {
            visual_ = info->visual;
            depth_ = 32;
          }
          XFree(info);
        }
      }
      if (data) XFree(data);
    }
    // A window on a visual other than the default needs a colormap of that same visual, so one is
    // made for every choice, default included.
    colormap_ = XCreateColormap(d, root_, visual_, AllocNone);
  }

  // Converts 0xRRGGBB to the target visual's layout with shifts taken from its channel masks,
  // which assumes 8 bits per channel. The icon uses the visual chosen for it; menu and tooltip
  // windows were made with the parent's, which is the default one.
  void put(Window window, const Canvas& canvas, const std::vector<std::uint8_t>* alpha = nullptr) {
    Display* d = x_.display();
    Visual* visual = window == icon_ ? visual_ : DefaultVisual(d, DefaultScreen(d));
    int depth = window == icon_ ? depth_ : DefaultDepth(d, DefaultScreen(d));
    int rs = channel_shift(visual->red_mask), gs = channel_shift(visual->green_mask), bs = channel_shift(visual->blue_mask);
    auto* data = static_cast<char*>(malloc(static_cast<std::size_t>(canvas.width) * canvas.height * 4));
    XImage* image = XCreateImage(d, visual, depth, ZPixmap, 0, data, canvas.width, canvas.height, 32, 0);
    if (!image) {
      free(data);
      return;
    }
    for (int y = 0; y < canvas.height; ++y) {
      for (int x = 0; x < canvas.width; ++x) {
        std::uint32_t c = canvas.pixels[y * canvas.width + x];
        unsigned long pixel = (static_cast<unsigned long>((c >> 16) & 0xFF) << rs) |
                              (static_cast<unsigned long>((c >> 8) & 0xFF) << gs) |
                              (static_cast<unsigned long>(c & 0xFF) << bs);
        // Only a 32-bit visual carries alpha, in the top byte: the icon's own coverage, or 255
        // (opaque) when no alpha is given.
        if (depth == 32) pixel |= static_cast<unsigned long>(alpha ? (*alpha)[y * canvas.width + x] : 255) << 24;
        XPutPixel(image, x, y, pixel);
      }
    }
    GC gc = XCreateGC(d, window, 0, nullptr);
    XPutImage(d, window, gc, image, 0, 0, 0, 0, canvas.width, canvas.height);
    XFreeGC(d, gc);
    XDestroyImage(image);  // frees `data`
    XFlush(d);
  }

  // The icon scaled (box filter) to the size the notification area gave it.
  void draw_icon() {
    // A box filter: each pixel of a side × side square, centred in the window, averages the source
    // block [sx0, sx1) × [sy0, sy1). With n = 64 and side = 22, x = 0 reads source columns 0–1 and
    // x = 1 reads 2–4. When scaling up (n = 16, side = 24) the max keeps each block at least one
    // pixel wide.
    const int w = std::max(1, icon_width_), h = std::max(1, icon_height_), n = options_.icon_size;
    const int side = std::min(w, h);
    const int ox = (w - side) / 2, oy = (h - side) / 2;
    // Pixels outside the centred square keep the fill and alpha 0.
    Canvas canvas(w, h, depth_ == 32 ? 0 : kIconBackdrop);
    std::vector<std::uint8_t> alpha(static_cast<std::size_t>(w) * h, 0);
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        int sx0 = x * n / side, sx1 = std::max(sx0 + 1, (x + 1) * n / side);
        int sy0 = y * n / side, sy1 = std::max(sy0 + 1, (y + 1) * n / side);
        double r = 0, g = 0, b = 0, a = 0;
        int count = 0;
        for (int sy = sy0; sy < sy1; ++sy) {
          for (int sx = sx0; sx < sx1; ++sx) {
            const std::uint8_t* p = &options_.icon_rgba[(static_cast<std::size_t>(sy) * n + sx) * 4];
            double pa = p[3] / 255.0;
            // Colour is weighted by alpha, so fully transparent source pixels add no colour of
            // their own to the average.
            r += p[0] * pa, g += p[1] * pa, b += p[2] * pa, a += pa;
            ++count;
          }
        }
        a /= count;
        // Premultiplied sums: over the backdrop, or kept premultiplied for a visual with alpha.
        std::uint32_t base = depth_ == 32 ? 0 : kIconBackdrop;
        auto channel = [&](double premultiplied, int shift) {
          // Average premultiplied colour plus the base showing through. Half-transparent red (255,
          // a ≈ 0.5) over the 0x2B backdrop: 128 + 43 × 0.5 ≈ 149. With base 0 on a 32-bit visual
          // the value stays premultiplied.
          double value = premultiplied / count + ((base >> shift) & 0xFF) * (1 - a);
          return static_cast<std::uint32_t>(std::clamp(value + 0.5, 0.0, 255.0)) << shift;
        };
        canvas.pixels[(oy + y) * w + ox + x] = channel(r, 16) | channel(g, 8) | channel(b, 0);
        alpha[(oy + y) * w + ox + x] = static_cast<std::uint8_t>(std::clamp(a * 255 + 0.5, 0.0, 255.0));
      }
    }
    put(icon_, canvas, &alpha);
  }

  // Override-redirect keeps the window manager from decorating or placing it; it is mapped at
  // once, and its Expose then draws it.
  Window popup(const char* name, int x, int y, int w, int h) {
    Display* d = x_.display();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = kMenuFill;
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                            LeaveWindowMask;
    Window window = XCreateWindow(d, root_, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XClassHint hint{const_cast<char*>(name), const_cast<char*>("dev.vardune.cli")};
    XSetClassHint(d, window, &hint);
    XMapRaised(d, window);
    return window;
  }

  std::pair<int, int> screen_size() const {
    Display* d = x_.display();
    return {DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  }

  // A menu that would run past the bottom opens above the click instead, then on_screen clamps it.
  // Screen height 1080, click at y = 1070, menu 73 tall: 1143 > 1080, so y = 997.
  PopupPlace fit(int x, int y, int w, int h) const {
    auto [sw, sh] = screen_size();
    if (y + h > sh) y -= h;  // a tray at the bottom opens its menu upwards
    return on_screen(x, y, w, h, sw, sh);
  }

  void show_tooltip() {
    tooltip_due_.reset();
    // Nothing shows while the menu is open, when a tooltip is already up, or when there is no
    // text.
    if (tooltip_ || menu_ || options_.tooltip.empty()) return;
    // 8 pixels of margin at each side and 6 above and below, matching the offsets draw_tooltip
    // uses.
    int w = font_.width(options_.tooltip) + 16, h = font_.line_height() + 12;
    auto [sw, sh] = screen_size();
    auto [x, y] = tooltip_place(pointer_x_, pointer_y_, w, h, sw, sh);
    tooltip_ = popup("vardune-tray-tooltip", x, y, w, h);
    tooltip_size_ = {w, h};
  }

  void hide_tooltip() {
    tooltip_due_.reset();
    if (!tooltip_) return;
    XDestroyWindow(x_.display(), tooltip_);
    tooltip_ = 0;
  }

  void draw_tooltip() {
    Canvas canvas(tooltip_size_.first, tooltip_size_.second, kMenuFill);
    outline(canvas);
    font_.draw(canvas, 8, 6, options_.tooltip, kMenuText);
    put(tooltip_, canvas);
  }

  // A one-pixel border along all four edges.
  static void outline(Canvas& canvas) {
    canvas.fill(0, 0, canvas.width, 1, kMenuBorder);
    canvas.fill(0, canvas.height - 1, canvas.width, canvas.height, kMenuBorder);
    canvas.fill(0, 0, 1, canvas.height, kMenuBorder);
    canvas.fill(canvas.width - 1, 0, canvas.width, canvas.height, kMenuBorder);
  }

  // For {Open, separator, Quit}: tops 4, 32 and 41; item_top(3) = 69 is the bottom of the last
  // entry.
  int item_top(std::size_t index) const {
    int top = kMenuPadding;
    for (std::size_t i = 0; i < index; ++i) top += options_.menu[i].separator ? kSeparatorHeight : kItemHeight;
    return top;
  }

  void open_menu(int x, int y) {
    hide_tooltip();
    if (options_.menu.empty()) return;
    Display* d = x_.display();
    // At least 160 wide, or the widest text plus 40: 16 for its left indent and room at the right.
    int w = 160;
    for (const TrayMenuItem& item : options_.menu) w = std::max(w, font_.width(item.text) + 40);
    int h = item_top(options_.menu.size()) + kMenuPadding;
    auto [mx, my] = fit(x, y, w, h);
    menu_ = popup("vardune-tray-menu", mx, my, w, h);
    menu_size_ = {w, h};
    hovered_.reset();
    // Told of every window that is mapped or restacked meanwhile, the menu can stay on top.
    XSelectInput(d, root_, kRootEvents | SubstructureNotifyMask);
    // The sync makes the server handle the map before the grabs; a grab on a window that is not
    // yet viewable fails.
    XSync(d, False);
    // Owning the pointer and keyboard lets a click elsewhere or Escape close the menu.
    XGrabPointer(d, menu_, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync,
                 None, None, CurrentTime);
    XGrabKeyboard(d, menu_, True, GrabModeAsync, GrabModeAsync, CurrentTime);
  }

  // Ungrabs before the window goes, and drops the SubstructureNotify that open_menu added to the
  // root's mask.
  void close_menu() {
    if (!menu_) return;
    Display* d = x_.display();
    XUngrabPointer(d, CurrentTime);
    XUngrabKeyboard(d, CurrentTime);
    XSelectInput(d, root_, kRootEvents);
    XDestroyWindow(d, menu_);
    XFlush(d);
    menu_ = 0;
  }

  void draw_menu() {
    Canvas canvas(menu_size_.first, menu_size_.second, kMenuFill);
    outline(canvas);
    for (std::size_t i = 0; i < options_.menu.size(); ++i) {
      int top = item_top(i);
      if (options_.menu[i].separator) {
        // A one-pixel line across the middle of its slot, 8 pixels in from each side.
        canvas.fill(8, top + kSeparatorHeight / 2, canvas.width - 8, top + kSeparatorHeight / 2 + 1, kSeparator);
        continue;
      }
      if (hovered_ == i) canvas.fill(kMenuPadding, top, canvas.width - kMenuPadding, top + kItemHeight, kMenuHover);
      // Text sits 16 pixels in and centred in its row: (28 − 14) / 2 = 7 pixels below the item's
      // top.
      font_.draw(canvas, 16, top + (kItemHeight - font_.line_height()) / 2, options_.menu[i].text, kMenuText);
    }
    put(menu_, canvas);
  }

  // Another window that comes up while the menu is open (the desktop window shown by a later
  // start of the program, say) must not cover it: the menu goes back on top.
  void keep_menu_on_top() {
    // Raises only when the menu is not already topmost; its own restacking is reported with the
    // menu as the window, which the callers skip, so raising does not call itself again.
    Display* d = x_.display();
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, root_, &root, &parent, &children, &count)) return;
    const bool on_top = count > 0 && children[count - 1] == menu_;  // listed bottom to top
    if (children) XFree(children);
    if (on_top) return;
    XRaiseWindow(d, menu_);
    XFlush(d);
  }

  // Coordinates are relative to the menu. Points outside it, on the padding, or on a separator
  // give nothing. For {Open, separator, Quit}: y = 35 lies in the separator (32–40), y = 50 gives
  // index 2.
  std::optional<std::size_t> item_at(int x, int y) const {
    if (x < 0 || y < 0 || x >= menu_size_.first || y >= menu_size_.second) return std::nullopt;
    for (std::size_t i = 0; i < options_.menu.size(); ++i) {
      int top = item_top(i), height = options_.menu[i].separator ? kSeparatorHeight : kItemHeight;
      if (y >= top && y < top + height) return options_.menu[i].separator ? std::nullopt : std::optional(i);
    }
    return std::nullopt;
  }

  void on_event(XEvent& event) {
    Display* d = x_.display();
    Window window = event.xany.window;
    switch (event.type) {
      case Expose:
        // Only the last Expose of a series redraws, and it repaints the whole window.
        if (event.xexpose.count != 0) break;
        if (window == icon_) draw_icon();
        if (window == menu_) draw_menu();
        if (window == tooltip_) draw_tooltip();
        break;
      case ClientMessage:
        // A new notification area took over: the icon moves into it. One that refuses it leaves
        // the program without an icon until the next one announces itself.
        if (window == root_ && event.xclient.message_type == manager_message_ &&
            static_cast<Atom>(event.xclient.data.l[1]) == selection_) {
          (void)embed(static_cast<Window>(event.xclient.data.l[2]));
        }
        break;
      case DestroyNotify:
        // Gone with a notification area that did not hand it back.
        if (window == icon_) icon_ = 0, docked_ = false;
        break;
      case MapNotify:
        // Root MapNotify, CirculateNotify and ConfigureNotify of other windows arrive only while
        // the menu is open, through the SubstructureNotify that open_menu selects.
        if (menu_ && window == root_ && event.xmap.window != menu_) keep_menu_on_top();
        break;
      case CirculateNotify:
        if (menu_ && window == root_ && event.xcirculate.window != menu_) keep_menu_on_top();
        break;
      case ConfigureNotify:
        if (window == root_) {
          if (menu_ && event.xconfigure.window != menu_) keep_menu_on_top();
          break;
        }
        // The notification area resizes the icon; only a real change of size redraws it.
        if (window == icon_ && (event.xconfigure.width != icon_width_ || event.xconfigure.height != icon_height_)) {
          icon_width_ = event.xconfigure.width;
          icon_height_ = event.xconfigure.height;
          draw_icon();
        }
        break;
      case ReparentNotify:
        // The notification area went away and the server handed the icon back to the root
        // window: it must not linger on the desktop.
        if (window == icon_ && event.xreparent.parent == root_) {
          // Unmapped, not destroyed: the next embed destroys it and makes a new one.
          XUnmapWindow(d, icon_);
          docked_ = false;
        }
        break;
      case EnterNotify:
        // While the menu is open, entering the icon starts no tooltip.
        if (window == icon_ && !menu_) {
          pointer_x_ = event.xcrossing.x_root, pointer_y_ = event.xcrossing.y_root;
          tooltip_due_ = Clock::now() + kTooltipDelay;
        }
        break;
      case LeaveNotify:
        if (window == icon_) hide_tooltip();
        break;
      case MotionNotify:
        // The tooltip comes once the pointer rests on the icon, beside where it rests.
        if (window == icon_ && !menu_ && !tooltip_) {
          pointer_x_ = event.xmotion.x_root, pointer_y_ = event.xmotion.y_root;
          tooltip_due_ = Clock::now() + kTooltipDelay;
        }
        if (window == menu_) {
          auto item = item_at(event.xmotion.x, event.xmotion.y);
          // Redraws only when the highlighted entry changes, not on every motion.
          if (item != hovered_) hovered_ = item, draw_menu();
        }
        break;
      case KeyPress:
        if (menu_ && XLookupKeysym(&event.xkey, 0) == XK_Escape) close_menu();
        break;
      case ButtonPress:
        hide_tooltip();
        if (menu_) {
          // Under the pointer grab, a press on another client's window is reported on the menu at
          // coordinates outside it, so item_at gives nothing and the menu closes; a press on a
          // separator closes it too.
          if (window != menu_ || !item_at(event.xbutton.x, event.xbutton.y)) close_menu();
          break;
        }
        if (window == icon_) report(event.xbutton.button, false);
        break;
      case ButtonRelease:
        if (menu_) {
          if (window == menu_) {
            if (auto item = item_at(event.xbutton.x, event.xbutton.y)) {
              // The menu is closed before on_menu runs, so the callback starts with no grab held.
              close_menu();
              if (options_.on_menu) options_.on_menu(ids_[*item]);
            }
          }
          break;
        }
        if (window == icon_) {
          // The release is reported before the menu opens, as TrayOptions documents; the root
          // coordinates place the menu at the pointer.
          report(event.xbutton.button, true);
          bool left = event.xbutton.button == Button1, right = event.xbutton.button == Button3;
          if ((left && options_.menu_on_left_click) || (right && options_.menu_on_right_click)) {
            open_menu(event.xbutton.x_root, event.xbutton.y_root);
          }
        }
        break;
      default:
        break;
    }
  }

  // Buttons 1, 3 and 2 map to left, right and middle; any other button (the wheel's 4 and 5) is
  // dropped. Press and release are each reported.
  void report(unsigned button, bool released) {
    if (!options_.on_click) return;
    TrayClick click;
    click.released = released;
    if (button == Button1) click.button = TrayClick::Button::kLeft;
    else if (button == Button3) click.button = TrayClick::Button::kRight;
    else if (button == Button2) click.button = TrayClick::Button::kMiddle;
    else return;  // wheel
    options_.on_click(click);
  }

  // What the root window tells this tray: a new notification area's MANAGER message.
  static constexpr long kRootEvents = StructureNotifyMask;

  // The X thread whose display all calls here use; the destructor joins it before anything else is
  // freed.
  X11Thread x_;
  TrayOptions options_;
  std::vector<std::string> ids_;
  Font font_;
  Window root_ = 0, icon_ = 0, menu_ = 0, tooltip_ = 0;
  Atom selection_ = 0, manager_message_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  Colormap colormap_ = 0;
  // The size the notification area gave the icon; draw_icon fits the scaled image into it.
  int icon_width_ = 0, icon_height_ = 0;
  std::pair<int, int> menu_size_{0, 0}, tooltip_size_{0, 0};
  // Index of the highlighted menu entry, or none when the pointer is on no selectable entry.
  std::optional<std::size_t> hovered_;
  // Set by Enter and motion on the icon, cleared by show_tooltip and hide_tooltip; the X thread
  // reads it to know when to show the tooltip.
  std::optional<Clock::time_point> tooltip_due_;
  int pointer_x_ = 0, pointer_y_ = 0;
  std::atomic<bool> docked_{false};
};

}  // namespace

Result<std::unique_ptr<Tray>> create_tray(TrayOptions options) {
  // The image must hold exactly icon_size² RGBA pixels: 22 pixels a side needs 22 × 22 × 4 = 1936
  // bytes.
  if (options.icon_size <= 0 || options.icon_rgba.size() != static_cast<std::size_t>(options.icon_size) * options.icon_size * 4) {
    return Error("The tray icon's image is malformed");
  }
  auto tray = std::make_unique<X11Tray>(std::move(options));
  // An error from dock, which means no display, is passed on; otherwise the tray comes back even
  // if it is not docked yet.
  if (Status docked = tray->dock(); !docked) return std::move(docked).error();
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace vardune::platform
