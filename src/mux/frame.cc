/*
 * Builds and splits the multiplexer's frames, reads WINDOW credit, and writes and reads the OPEN
 * metadata. OPEN payloads are read by a SAX reader that builds no document: it tracks nesting
 * depth, the kind of the top-level value and each depth-1 member or element, and result() gives
 * either both texts or two empty ones.
 */
#include "mux/frame.h"

#include <nlohmann/json.hpp>
#include <set>

namespace vardune::mux {

namespace {

// Reads the first four bytes as a big-endian number, so bytes 00 00 01 00 give 256; callers make
// sure at least four bytes are there.
std::uint32_t get_u32(std::string_view in) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::string json_string(const std::string& text) {
  // Invalid UTF-8 (a remote address never has any) is replaced rather than thrown on.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads the accepted OPEN forms without building a document, so that a repeated member can be
// told apart (the DOM keeps only the last one).
class OpenMetaReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override { return value(&s); }

  bool start_object(std::size_t) override {
    // The top-level container sets the form; a container one level down counts as one depth-1
    // value, so it spoils "protocol", "remote" or an array element.
    if (depth_ == 0) top_ = Top::kObject;
    else value();
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) top_ = Top::kArray;
    else value();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      // A repeat of "protocol" or "remote" spoils the read; other repeated keys are let pass.
      if (!keys_.insert(k).second && (k == "protocol" || k == "remote")) bad_ = true;
      key_ = k;
    }
    return true;
  }
  // A syntax error stops the parse and spoils the result.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    bad_ = true;
    return false;
  }

  OpenMeta result() const {
    if (bad_) return {};
    if (top_ == Top::kObject && protocol_ && remote_) return {*protocol_, *remote_};
    // A third element, even a string, leaves elements_ at 3 and so gives empty texts.
    if (top_ == Top::kArray && elements_ == 2 && protocol_ && remote_) return {*protocol_, *remote_};
    return {};
  }

 private:
  enum class Top { kNone, kObject, kArray };

  // A value at depth 1 (a member or an element); nested values deeper down are ignored.
  bool value(const std::string* s = nullptr) {
    // A top-level scalar arrives at depth 0 and is ignored, so top_ stays kNone and result() is
    // empty.
    if (depth_ != 1) return true;
    if (top_ == Top::kObject) {
      if (key_ == "protocol" || key_ == "remote") {
        if (!s) bad_ = true;
        else (key_ == "protocol" ? protocol_ : remote_) = *s;
      }
    } else if (top_ == Top::kArray) {
      ++elements_;
      // Every array element must be a string.
      if (!s) bad_ = true;
      else if (elements_ == 1) protocol_ = *s;
      else if (elements_ == 2) remote_ = *s;
    }
    return true;
  }

  int depth_ = 0;
  Top top_ = Top::kNone;
  std::set<std::string> keys_;
  std::string key_;
  int elements_ = 0;
  std::optional<std::string> protocol_, remote_;
  bool bad_ = false;
};

}  // namespace

Bytes frame_bytes(FrameType type, std::uint32_t id, std::string_view payload) {
  Bytes frame = Bytes::copy_of(payload);
  prepend_frame_header(frame, type, id);
  return frame;
}

void prepend_frame_header(Bytes& payload, FrameType type, std::uint32_t id) {
  char* h = payload.prepend(kFrameHeaderSize);
  h[0] = static_cast<char>(type);
  // The id goes out big-endian: id 258 becomes 00 00 01 02.
  h[1] = static_cast<char>(id >> 24);
  h[2] = static_cast<char>(id >> 16);
  h[3] = static_cast<char>(id >> 8);
  h[4] = static_cast<char>(id);
}

std::optional<FrameView> decode_frame(std::string_view message) {
  if (message.size() < kFrameHeaderSize) return std::nullopt;
  // The payload is whatever follows the five header bytes and may be empty.
  return FrameView{static_cast<std::uint8_t>(message[0]), get_u32(message.substr(1)),
                   message.substr(kFrameHeaderSize)};
}

std::optional<std::uint32_t> window_credit(std::string_view payload) {
  if (payload.size() < 4) return std::nullopt;
  return get_u32(payload);
}

std::string write_open_meta(const OpenMeta& meta) {
  return "{\"protocol\":" + json_string(meta.protocol) + ",\"remote\":" + json_string(meta.remote) + "}";
}

OpenMeta read_open_meta(std::string_view payload) {
  OpenMetaReader reader;
  // sax_parse returns false when parse_error stopped it.
  if (!nlohmann::json::sax_parse(payload, &reader)) return {};
  return reader.result();
}

}  // namespace vardune::mux
