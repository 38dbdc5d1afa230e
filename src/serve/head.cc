#include "serve/head.h"

#include "base/unicode.h"

namespace vardune::serve {

RequestLine parse_request_line(std::string_view line) {
  std::string pieces[2];
  int count = 0;
  bool in_piece = false;
  for (std::size_t pos = 0; pos < line.size() && count < 2;) {
    const std::size_t start = pos;
    const char32_t cp = unicode::next_code_point(line, pos);
    if (unicode::is_white_space(cp)) {
      if (in_piece) ++count;
      in_piece = false;
      continue;
    }
    in_piece = true;
    pieces[count].append(line.substr(start, pos - start));
  }
  RequestLine out;
  out.method = std::move(pieces[0]);
  out.target = pieces[1].empty() ? std::string("/") : std::move(pieces[1]);
  return out;
}

HeadReader::State HeadReader::feed(std::string_view bytes) {
  while (state_ == State::kReading && !bytes.empty()) {
    const auto nl = bytes.find('\n');
    const auto take = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (line_.size() + take > kMaxLineBytes) {
      state_ = State::kClose;
      break;
    }
    line_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (nl != std::string_view::npos) end_line();
  }
  return state_;
}

HeadReader::State HeadReader::finish() {
  if (state_ != State::kReading) return state_;
  // A request line cut off by the end of the stream is still a request line; after it, or after
  // any header line, the next read finds nothing and the head is over.
  if (!line_.empty() || !in_headers_) end_line();
  if (state_ == State::kReading) state_ = State::kDone;
  return state_;
}

void HeadReader::end_line() {
  if (!unicode::is_valid_utf8(line_)) {
    state_ = State::kClose;
    return;
  }
  total_ += line_.size();
  if (!in_headers_) {
    request_ = parse_request_line(line_);
    in_headers_ = true;
  } else if (line_ == "\n" || line_ == "\r\n" || total_ > kMaxHeadBytes) {
    state_ = State::kDone;
  }
  line_.clear();
}

}  // namespace vardune::serve
