/*
 * Each system effect calls the platform's browser or clipboard function and returns whether it
 * succeeded.
 */
#include "gui/effects.h"

#include "platform/browser.h"
#include "platform/clipboard.h"

namespace vardune::gui {

bool SystemEffects::open_url(std::string_view url) { return platform::open_browser(url).ok(); }

bool SystemEffects::copy_to_clipboard(std::string_view text) { return platform::set_clipboard(text).ok(); }

}  // namespace vardune::gui
