/*
 * Turns shaping options from text into a Shaping, and describe turns one back into text. Durations
 * default to milliseconds or take an "s" suffix. Bandwidth takes bit or byte units and becomes
 * bytes per second, and loss takes a percentage and becomes a fraction. parse_float checks the
 * syntax itself before from_chars converts the number, and seconds_to_nanos rounds exactly. parse
 * fills in each option that is present and stops at the first error.
 */
#include "shape/spec.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/unicode.h"

namespace vardune::shape {
namespace {

struct Unit {
  std::string_view suffix;
  double bytes_per_second;
};

// Tested in this order, so that "2gbps" is gigabits and not "2g" bits.
constexpr Unit kUnits[] = {
    {"gbps", 125000000}, {"mbps", 125000}, {"kbps", 125}, {"bps", 0.125},
    {"gb/s", 1000000000}, {"mb/s", 1000000}, {"kb/s", 1000}, {"b/s", 1},
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only a is lowered, so b must already be lowercase.
bool equals_ignoring_case(std::string_view a, std::string_view b) { return ascii_lower(a) == b; }

/// The decimal exponent of the first significant digit of a number that the fast parser found
/// out of range; tells overflow (positive) from underflow.
long long magnitude(std::string_view int_digits, std::string_view frac_digits, long long exponent) {
  // For "1234e5" the first digit sits 4 places up, giving 5 + 4 − 1 = 8. For "0.0012e-400" the
  // integer part is all zeros and the fraction's first nonzero is at index 2, giving −400 − 2 − 1
  // = −403.
  const auto first = int_digits.find_first_not_of('0');
  if (first != std::string_view::npos) {
    return exponent + static_cast<long long>(int_digits.size() - first) - 1;
  }
  const auto frac_first = frac_digits.find_first_not_of('0');
  return exponent - static_cast<long long>(frac_first) - 1;
}

/// The usual decimal float syntax: sign, digits with an optional point (at least one digit),
/// an optional exponent; or inf, infinity and nan in any letter case. Too large gives infinity
/// and too small zero, as for any correctly rounded parse.
std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  // from_chars rejects a leading '+', so the sign is stripped here and applied at the end.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  // NaN drops the sign.
  if (equals_ignoring_case(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    return rest.substr(start, i - start);
  };
  const std::string_view int_digits = digits();
  std::string_view frac_digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    frac_digits = digits();
  }
  // A lone "." or an empty string is rejected.
  if (int_digits.empty() && frac_digits.empty()) return std::nullopt;
  long long exponent = 0;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) exp_negative = rest[i++] == '-';
    const std::string_view exp_digits = digits();
    if (exp_digits.empty()) return std::nullopt;
    // Clamped at 1e9 so a long run of exponent digits cannot overflow; only its sign matters to
    // magnitude.
    for (char c : exp_digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (exp_negative) exponent = -exponent;
  }
  // Trailing text is rejected here, so from_chars only ever sees syntax already accepted.
  if (i != rest.size()) return std::nullopt;

  double value = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  // from_chars leaves value unchanged on a range error, so magnitude chooses infinity or zero.
  if (ec == std::errc::result_out_of_range) {
    value = magnitude(int_digits, frac_digits, exponent) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return sign * value;
}

/// Seconds to whole nanoseconds, rounded to nearest with ties to even, computed exactly from
/// the binary value; nullopt when the result does not fit.
std::optional<std::chrono::nanoseconds> seconds_to_nanos(double seconds) {
  // NaN, infinity and negatives are rejected; zero needs no arithmetic.
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  if (seconds == 0) return std::chrono::nanoseconds(0);
  int exp = 0;
  const double fraction = std::frexp(seconds, &exp);
  // frexp gives a fraction in [0.5, 1), so scaling by 2^53 yields an exact integer. For 1.5 s:
  // 0.75 × 2^53, with exp 1 − 53 = −52.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exp -= 53;
  using u128 = unsigned __int128;
  // The mantissa is below 2^53 and 1e9 below 2^30, so the product fits easily in 128 bits.
  const u128 product = static_cast<u128>(mantissa) * 1'000'000'000u;
  const u128 limit = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
  u128 nanos = 0;
  if (exp >= 0) {
    if (exp > 60) return std::nullopt;
    nanos = product << exp;
    // Shifting back detects bits lost off the top.
    if ((nanos >> exp) != product) return std::nullopt;
  } else {
    const int shift = -exp;
    // The product is below 2^83, so shifts this large give 0, and the guard keeps the mask shift
    // below 128.
    if (shift >= 127) return std::chrono::nanoseconds(0);
    nanos = product >> shift;
    const u128 rest = product & ((static_cast<u128>(1) << shift) - 1);
    const u128 half = static_cast<u128>(1) << (shift - 1);
    // Rounds to nearest with ties to even; for 1.5 s the product shifted right by 52 is exactly
    // 1.5e9 with no remainder.
    if (rest > half || (rest == half && (nanos & 1))) ++nanos;
  }
  if (nanos > limit) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

Result<std::uint64_t> parse_bandwidth(std::string_view raw) {
  std::string text;
  // "100 kB/s" becomes "100kb/s". After lowering, bits and bytes differ only by "bps" against
  // "b/s".
  for (char c : ascii_lower(unicode::trim(raw))) {
    if (c != ' ') text.push_back(c);
  }
  const Error usage("Invalid bandwidth " + quoted(raw) + ": use e.g. 512kbps, 2mbps or 100kB/s");
  // The shortest suffix is three characters, so anything shorter cannot name a unit.
  if (text.size() < 3) return usage;
  for (const auto& unit : kUnits) {
    if (!std::string_view(text).ends_with(unit.suffix)) continue;
    auto number = parse_number(std::string_view(text).substr(0, text.size() - unit.suffix.size()), "bandwidth");
    if (!number) return std::move(number).error();
    const double bytes = *number * unit.bytes_per_second;
    // For example "4bps" is 0.5 bytes per second and is rejected.
    if (bytes < 1) return Error("Bandwidth " + quoted(raw) + " is too low");
    // 2^64 as a double; anything at or past it (infinity too) is capped.
    if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    // The fraction is truncated: "1001bps" gives 125.125, which becomes 125.
    return static_cast<std::uint64_t>(bytes);
  }
  return usage;
}

Result<double> parse_loss(std::string_view raw) {
  std::string_view text = unicode::trim(raw);
  while (!text.empty() && text.back() == '%') text.remove_suffix(1);
  text = unicode::trim(text);
  auto number = parse_number(text, "loss");
  if (!number) return std::move(number).error();
  if (*number > 100) return Error("Loss must be between 0 and 100 percent");
  return *number / 100;
}

std::string fixed_one_decimal(double value) {
  // The fixed form of the largest double has 309 integer digits, so 400 bytes hold any value.
  char buf[400];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1).ptr;
  return std::string(buf, end);
}

std::string shortest(double value) {
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

}  // namespace

Result<double> parse_number(std::string_view text, std::string_view what) {
  const auto value = parse_float(text);
  // !(v >= 0) rejects NaN as well as negatives; infinity passes and is handled by each caller.
  if (!value || !(*value >= 0)) return Error("Invalid " + std::string(what) + " " + quoted(text));
  return *value;
}

Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  const std::string lowered = ascii_lower(unicode::trim(text));
  std::string_view number = lowered;
  // Without a suffix the number is milliseconds: "250" becomes 0.25 s, and "1.5s" becomes 1.5e9
  // ns.
  double unit = 0.001;
  if (number.size() > 1 && number.ends_with("ms")) {
    number.remove_suffix(2);
  } else if (number.ends_with("s")) {
    number.remove_suffix(1);
    unit = 1;
  }
  number = unicode::trim(number);
  auto value = parse_number(number, "duration");
  if (!value) return std::move(value).error();
  // Infinity and values past int64 nanoseconds fail here with the number's text.
  const auto nanos = seconds_to_nanos(*value * unit);
  if (!nanos) return Error("Invalid duration " + quoted(number));
  return *nanos;
}

Result<Shaping> parse(const std::optional<std::string>& latency, const std::optional<std::string>& jitter,
                      const std::optional<std::string>& bandwidth, const std::optional<std::string>& loss) {
  Shaping out;
  if (latency) {
    auto value = parse_duration(*latency);
    if (!value) return std::move(value).error();
    out.latency = *value;
  }
  if (jitter) {
    auto value = parse_duration(*jitter);
    if (!value) return std::move(value).error();
    out.jitter = *value;
  }
  if (bandwidth) {
    auto value = parse_bandwidth(*bandwidth);
    if (!value) return std::move(value).error();
    out.bandwidth = *value;
  }
  if (loss) {
    auto value = parse_loss(*loss);
    if (!value) return std::move(value).error();
    out.loss = *value;
  }
  return out;
}

Result<Shaping> from_args(const ShapeArgs& args) { return parse(args.latency, args.jitter, args.bandwidth, args.loss); }

std::optional<std::string> describe(const Shaping& shaping) {
  if (shaping.is_none()) return std::nullopt;
  std::string out;
  const auto add = [&](const std::string& part) { out += (out.empty() ? "" : " · ") + part; };
  if (shaping.latency.count() != 0 || shaping.jitter.count() != 0) {
    // Truncated to whole milliseconds: 1,500,000 ns shows as "1 ms".
    std::string part = std::to_string(shaping.latency.count() / 1'000'000) + " ms latency";
    if (shaping.jitter.count() != 0) part += " ±" + std::to_string(shaping.jitter.count() / 1'000'000) + " ms";
    add(part);
  }
  if (shaping.bandwidth) {
    // Bits per second can pass 64 bits for a capped "unlimited" bandwidth: count in 128.
    const auto bits = static_cast<unsigned __int128>(*shaping.bandwidth) * 8;
    // 125 bytes per second is 1000 bits, shown as "1 kbps"; 250000 bytes per second shows as "2.0
    // mbps".
    if (bits <= 999'999) {
      add(std::to_string(static_cast<std::uint64_t>(bits / 1000)) + " kbps");
    } else {
      add(fixed_one_decimal(static_cast<double>(bits) / 1'000'000) + " mbps");
    }
  }
  // Rounded to one decimal percent: a loss of 0.05 gives 50, then 5, printed "5% loss".
  if (shaping.loss > 0) add(shortest(std::round(shaping.loss * 1000) / 10) + "% loss");
  return out;
}

}  // namespace vardune::shape
