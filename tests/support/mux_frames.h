// Frames for tests of the client's multiplexer, written here byte by byte rather than by the
// client's own encoder, so that a test comparing what the client sent with them checks the
// client against the wire format. The layout is the one in mux/frame.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mux/frame.h"
#include "mux/mux.h"

namespace vardune::testing {

/// One frame in a single string: header and payload together.
std::string encode_frame(mux::FrameType type, std::uint32_t id, std::string_view payload = {});
/// A WINDOW frame granting `credit` bytes (9 bytes long).
std::string encode_window(std::uint32_t id, std::uint32_t credit);

/// Hands `message` to the streams of `mux` as if it had come from the relay (in a buffer of its
/// own, as the reader's are).
std::optional<mux::IncomingStream> dispatch_frame(mux::Mux& mux, std::string_view message);

}  // namespace vardune::testing
