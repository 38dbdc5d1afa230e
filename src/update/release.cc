/*
 * Builds the forge addresses of the release query and of asset downloads, and checks a download's
 * first bytes and its reported version. It also decides whether a remembered check still answers
 * and forms the installer command and sibling file names. None of it does I/O: the forge, the
 * clock and the bytes come from callers.
 */
#include "update/release.h"

#include <cstdio>

#include "update/update.h"

namespace vardune::update {

namespace {

constexpr std::string_view kRepository = "/kembro/vardune";

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Every byte outside the unreserved set becomes "%" and two uppercase hex digits, so a space gives
// "%20" and "/" gives "%2F". The tag therefore stays a single path segment.
std::string path_segment(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

std::string latest_release_url(std::string_view forge) {
  return std::string(forge) + "/api/v1/repos" + std::string(kRepository) + "/releases/latest";
}

std::string asset_url(std::string_view forge, std::string_view tag, std::string_view asset) {
  // Only one "v" is stripped: "vv1" leaves "v1", giving ".../download/vv1/".
  if (tag.starts_with('v')) tag.remove_prefix(1);
  return std::string(forge) + std::string(kRepository) + "/releases/download/v" + path_segment(tag) + "/" +
         std::string(asset);
}

bool looks_like_build(std::string_view asset, std::string_view bytes) {
  struct Signature {
    std::string_view asset_suffix;
    std::string_view magic;
  };
  static constexpr Signature kSignatures[] = {
      {".msi", std::string_view("\xD0\xCF\x11\xE0", 4)},
      {"vardune-linux-x64", std::string_view("\x7F" "ELF", 4)},
  };
  for (const auto& s : kSignatures) {
    // The first matching suffix decides alone; an asset with no listed suffix must start with
    // "MZ".
    if (asset.ends_with(s.asset_suffix)) return bytes.starts_with(s.magic);
  }
  return bytes.starts_with("MZ");
}

bool reports_version(std::string_view output, std::string_view tag) {
  constexpr std::string_view kName = "vardune ";
  if (output.ends_with('\n')) output.remove_suffix(1);
  if (output.ends_with('\r')) output.remove_suffix(1);
  if (!output.starts_with(kName)) return false;
  output.remove_prefix(kName.size());
  const std::optional<Version> reported = parse_version(output);
  // The reported text must parse; the optional comparison then also requires the tag to parse to
  // the same version.
  return reported && reported == parse_version(tag);
}

CachedAnswer cached_answer(std::uint64_t now, std::uint64_t checked_at, const std::optional<std::string>& latest) {
  // When the clock went back, elapsed is 0 and the check stays fresh. For example, checked_at 1000
  // and now 87400 give 86400, which means ask again.
  const std::uint64_t elapsed = now > checked_at ? now - checked_at : 0;
  if (elapsed >= kCheckInterval) return AskAgain{};
  if (latest && is_newer(*latest)) return latest;
  return std::optional<std::string>();
}

std::string installer_command(const std::filesystem::path& msi, const std::optional<std::string>& relaunch) {
  std::string text = "msiexec /i \"" + msi.string() + "\" /passive /norestart";
  if (relaunch) text += " && start \"\" \"" + *relaunch + "\" gui";
  return text;
}

std::filesystem::path beside(const std::filesystem::path& exe, std::string_view extension) {
  std::filesystem::path out = exe;
  out.replace_extension(extension);
  return out;
}

}  // namespace vardune::update
