// The request head as the file server reads it: line by line, fed the bytes read from the
// socket. Only the request line matters; header lines are counted and dropped. A line that is
// not UTF-8, or one longer than 8 KiB, ends the connection without an answer, so a peer that
// never sends a line end costs at most one line buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vardune::serve {

/// The longest request or header line, line end included.
inline constexpr std::size_t kMaxLineBytes = 8192;
/// Header reading stops (without an error) once the head has passed this many bytes.
inline constexpr std::size_t kMaxHeadBytes = 16384;

/// Method and target of a request line split at Unicode white space: the method is empty and the
/// target "/" when the line has no such piece; further pieces (the version) are ignored.
struct RequestLine {
  std::string method;
  std::string target;
};
RequestLine parse_request_line(std::string_view line);

class HeadReader {
 public:
  enum class State {
    kReading,  // feed more bytes
    kDone,     // the head is over: answer request()
    kClose,    // close the connection without an answer
  };

  /// Takes the next bytes of the stream; bytes after the head are ignored.
  State feed(std::string_view bytes);
  /// The stream has ended: a partial line counts as the last line.
  State finish();

  State state() const { return state_; }
  const RequestLine& request() const { return request_; }

 private:
  void end_line();

  State state_ = State::kReading;
  bool in_headers_ = false;
  std::size_t total_ = 0;
  std::string line_;
  RequestLine request_;
};

}  // namespace vardune::serve
