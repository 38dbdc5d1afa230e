// Traffic-shaping texts: "--latency 100ms --jitter 20 --bandwidth 2mbps --loss 1%" (or a
// manifest entry's shape section) turned into a Shaping record, and the one-line summary shown
// for a running tunnel.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "spec/spec.h"

namespace vardune::shape {

using spec::Shaping;

/// The four optional shaping texts of the `http`, `serve` and `tcp` commands, as typed.
struct ShapeArgs {
  std::optional<std::string> latency;
  std::optional<std::string> jitter;
  std::optional<std::string> bandwidth;
  std::optional<std::string> loss;
};

/// Parses the four texts in the order latency, jitter, bandwidth, loss; the first error ends
/// the call, an absent text leaves its field at the default. Messages:
///   "Invalid duration \"{}\"", "Invalid bandwidth \"{}\": use e.g. 512kbps, 2mbps or 100kB/s",
///   "Invalid bandwidth \"{}\"", "Bandwidth \"{}\" is too low", "Invalid loss \"{}\"",
///   "Loss must be between 0 and 100 percent".
/// Bandwidth units (case-insensitive, decimal): gbps mbps kbps bps (bits), gb/s mb/s kb/s b/s
/// (bytes); a unit is required. Loss is a percentage with or without "%".
Result<Shaping> parse(const std::optional<std::string>& latency, const std::optional<std::string>& jitter,
                      const std::optional<std::string>& bandwidth, const std::optional<std::string>& loss);

/// parse() of the command line's four options.
Result<Shaping> from_args(const ShapeArgs& args);

/// A duration: a number with "ms" (also the default unit) or "s", white space and letter case
/// ignored; "50", "50ms", "50 MS" and "0.05s" are the same. Rounded to the nearest nanosecond.
/// Fails with "Invalid duration \"{}\"" quoting the number part, also for a duration too long
/// to represent (about 292 years or more).
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

/// A non-negative decimal number ("1.5", "1e3", "inf"; no white space allowed). `what` names the
/// quantity in the message "Invalid {what} \"{text}\"".
Result<double> parse_number(std::string_view text, std::string_view what);

/// "100 ms latency ±20 ms · 2.0 mbps · 1% loss", or nothing when no shaping is set.
std::optional<std::string> describe(const Shaping& shaping);

}  // namespace vardune::shape
