#include "mux/control_json.h"

#include <vector>

namespace vardune::mux {

namespace {

using json = nlohmann::json;

// Builds the document as the parser walks the text, refusing to go deeper than the bound, so a
// message of nothing but "[" ends at the first bracket too many instead of after all of them.
class BoundedBuilder : public nlohmann::json_sax<json> {
 public:
  explicit BoundedBuilder(json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(std::move(v)); }

  bool start_object(std::size_t) override { return open(json::value_t::object); }
  bool start_array(std::size_t) override { return open(json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Where the next value goes: the root, the member named by the last key, or a new element.
  template <class Value>
  json* place(Value&& v) {
    if (open_.empty()) {
      root_ = std::forward<Value>(v);
      return &root_;
    }
    if (open_.back()->is_object()) {
      *key_ = std::forward<Value>(v);
      return key_;
    }
    open_.back()->emplace_back(std::forward<Value>(v));
    return &open_.back()->back();
  }
  template <class Value>
  bool put(Value&& v) {
    place(std::forward<Value>(v));
    return true;
  }
  bool open(json::value_t type) {
    if (open_.size() >= kMaxControlDepth) return false;
    open_.push_back(place(json(type)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> open_;
  json* key_ = nullptr;
};

}  // namespace

std::optional<json> read_control_json(std::string_view text) {
  if (text.size() > kMaxControlBytes) return std::nullopt;
  json value;
  BoundedBuilder builder(value);
  if (!json::sax_parse(text, &builder)) return std::nullopt;
  return value;
}

}  // namespace vardune::mux
