#include "gui/error_text.h"

namespace vardune::gui {

std::string with_next_step(std::string text, std::string_view hint) {
  if (hint.empty()) return text;
  if (text.empty()) return std::string(hint);
  // Messages end without a full stop; one that ends a sentence of its own keeps its mark.
  if (!text.empty() && text.back() != '.' && text.back() != '?' && text.back() != '!') text += '.';
  text += '\n';
  text += hint;
  return text;
}

std::string error_text(const Error& error) { return with_next_step(error.to_string(), error.hint()); }

}  // namespace vardune::gui
