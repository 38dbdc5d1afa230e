/*
 * Reads, writes and resolves the per-user settings record. path() locates config.json and creates
 * its folder, load() reads it through read_user_file() and decode(), and encode() turns a record
 * back into the file's bytes. Writers go through update(): it takes the lock file before load()
 * and holds it until write() has finished, so each load-change-save runs as one step. save()
 * writes under the lock without loading. server(), server_to_contact() and credentials() put the
 * VARDUNE_SERVER and VARDUNE_TOKEN environment values ahead of the stored fields, and get(), set()
 * and show() build the `config` subcommands on load() and update().
 */
#include "config/config.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/unicode.h"
#include "config/server_host.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace vardune::config {
namespace {

/// An environment variable that is set, valid UTF-8 and not blank; its value untrimmed.
std::optional<std::string> env_override(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  const std::string_view text(value);
  // A value made only of white space counts as unset, so an exported but empty variable falls back
  // to the settings. A value that is used keeps its surrounding spaces.
  if (!unicode::is_valid_utf8(text) || unicode::trim(text).empty()) return std::nullopt;
  return std::string(text);
}

// Writes `text` as a quoted JSON string. The UTF-8 check covers the whole text once. When it
// passes, non-ASCII bytes are copied one by one; otherwise each non-ASCII sequence is decoded and
// re-encoded as a single code point, and next_code_point advances `pos` past it.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const bool valid = unicode::is_valid_utf8(text);
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      if (valid) {
        out.push_back(text[pos++]);
      } else {
        unicode::append_utf8(out, unicode::next_code_point(text, pos));
      }
      continue;
    }
    ++pos;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 15]);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
  }
  out.push_back('"');
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

// Only says whether a token exists, so the token itself never reaches the output.
std::string set_or_empty(const std::optional<std::string>& token) { return token ? "(set)" : ""; }

}  // namespace

// Keys are written in Config's field order, and update_checked_at as a plain decimal number.
std::string encode(const Config& config) {
  std::string out = "{\n  \"server_url\": ";
  append_optional(out, config.server_url);
  out += ",\n  \"device_token\": ";
  append_optional(out, config.device_token);
  out += ",\n  \"accept_invalid_certs\": ";
  out += config.accept_invalid_certs ? "true" : "false";
  out += ",\n  \"update_checked_at\": ";
  out += std::to_string(config.update_checked_at);
  out += ",\n  \"update_latest\": ";
  append_optional(out, config.update_latest);
  out += "\n}";
  return out;
}

namespace {

// Paths are converted through u8string so that messages carry UTF-8 text whatever the platform's
// native path encoding is.
std::string shown(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace

Result<std::filesystem::path> path() {
  auto dir = platform::settings_dir();
  if (!dir) return std::move(dir).error();
  // The folder is created on every call, so each caller of path() can count on the folder
  // existing.
  if (auto made = platform::create_private_dir(*dir); !made) {
    return Error("Could not create the settings folder " + shown(*dir), std::move(made).error());
  }
  return *dir / "config.json";
}

Result<std::string> read_user_file(const std::filesystem::path& file) {
  auto text = platform::read_file(file, kMaxUserFile);
  if (text) return text;
  // The size bound is kMaxUserFile (16 << 20 = 16,777,216 bytes). The system's wording is replaced
  // by the size, so the message matches the limit.
  if (text.error().code() == std::errc::file_too_large) {
    return Error("Could not read " + shown(file), Error("it is larger than 16 MiB"));
  }
  return Error("Could not read " + shown(file), std::move(text).error());
}

Result<Config> load() {
  auto file = path();
  if (!file) return std::move(file).error();
  std::error_code ec;
  const auto status = std::filesystem::status(*file, ec);
  // Any failure to read the file's status, not only a missing file, gives the default record
  // instead of an error.
  if (ec || !std::filesystem::exists(status)) return Config{};
  auto text = read_user_file(*file);
  if (!text) return std::move(text).error();
  // Checked before decode(), so that text which is not UTF-8 gets its own message rather than a
  // parse error.
  if (!unicode::is_valid_utf8(*text)) return Error("stream did not contain valid UTF-8");
  auto config = decode(*text);
  if (!config) return Error("Failed to parse config", std::move(config).error());
  return config;
}

namespace {

// A writer holds the lock only for a load, a change and a save: far less than this, unless it
// was stopped (suspended, say) while holding it.
constexpr auto kLockWait = std::chrono::seconds(10);

// Polls try_lock until the deadline. A hard failure returns at once, and an empty result means
// another program holds the lock. The pause doubles from 1 ms up to a 50 ms cap (1, 2, 4, 8, 16,
// 32, then 50 each time), which keeps a short wait short and a long one from spinning. The caller
// keeps the returned lock alive across its write.
Result<platform::FileLock> lock_settings(const std::filesystem::path& file) {
  std::filesystem::path lock_file = file;
  lock_file += ".lock";
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto lock = platform::FileLock::try_lock(lock_file);
    if (!lock) return Error("Could not write " + shown(file), std::move(lock).error());
    if (*lock) return std::move(**lock);
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("Could not write " + shown(file),
                   Error("another vardune has kept " + shown(lock_file) + " locked for 10 s"));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Status write(const std::filesystem::path& file, const Config& config) {
  if (auto written = platform::write_private_file(file, encode(config)); !written) {
    return Error("Could not write " + shown(file), std::move(written).error());
  }
  return {};
}

}  // namespace

Status save(const Config& config) {
  auto file = path();
  if (!file) return std::move(file).error();
  auto lock = lock_settings(*file);
  if (!lock) return std::move(lock).error();
  return write(*file, config);
}

// The lock is taken before load(), so no other writer can save between the read and the write.
// When the change returns false, nothing is written but the record is still returned. A failed
// change writes nothing.
Result<Config> update(const Change& change) {
  auto file = path();
  if (!file) return std::move(file).error();
  auto lock = lock_settings(*file);
  if (!lock) return std::move(lock).error();
  auto config = load();
  if (!config) return std::move(config).error();
  auto wanted = change(*config);
  if (!wanted) return std::move(wanted).error();
  if (*wanted) {
    if (Status written = write(*file, *config); !written) return std::move(written).error();
  }
  return config;
}

std::string normalize_server_url(std::string_view url) {
  std::string_view text = unicode::trim(url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const std::optional<std::string> scheme = url_scheme(text);
  if (!scheme) return "https://" + std::string(text);
  // Another scheme stays as it was typed, for server_url() to refuse in the user's own words.
  if (*scheme != "http" && *scheme != "https") return std::string(text);
  // Only the scheme is lower-cased; everything from "://" on stays as typed.
  return *scheme + std::string(text.substr(scheme->size()));
}

// server_host() is called only as a check; its host result is dropped and the normalised text is
// returned.
Result<std::string> server_url(std::string_view text, ServerSource source) {
  std::string url = normalize_server_url(text);
  if (auto host = server_host(url, source); !host) return std::move(host).error();
  return url;
}

std::optional<std::string> server(const Config& config) {
  if (auto value = env_override("VARDUNE_SERVER")) return normalize_server_url(*value);
  // A stored value is normalised again when read, so settings that hold an unnormalised URL still
  // give the normal form.
  if (config.server_url) return normalize_server_url(*config.server_url);
  return std::nullopt;
}

// Both sources are checked on every call, so the environment value and the stored value face the
// same refusals. With neither present, the result is an empty optional and not an error.
Result<std::optional<std::string>> server_to_contact(const Config& config) {
  if (auto value = env_override("VARDUNE_SERVER")) {
    auto url = server_url(*value);
    if (!url) return std::move(url).error().with_hint("It comes from VARDUNE_SERVER: set that to your server's URL, or unset it");
    return std::optional(std::move(*url));
  }
  if (!config.server_url) return std::optional<std::string>();
  // Settings written before such URLs were refused may still hold one.
  auto url = server_url(*config.server_url);
  if (!url) {
    return std::move(url).error().with_hint(
        "It comes from the settings: replace it with `vardune config set server-url <url>`");
  }
  return std::optional(std::move(*url));
}

// The server is resolved before the token, so a refused or missing server is reported even when a
// token exists. VARDUNE_TOKEN wins over the stored token whenever it is set.
Result<Credentials> credentials(const Config& config) {
  auto checked = server_to_contact(config);
  if (!checked) return std::move(checked).error();
  std::optional<std::string> base = std::move(*checked);
  if (!base) return Error("No server configured. Run `vardune login` or pass --server / VARDUNE_SERVER");
  if (auto token = env_override("VARDUNE_TOKEN")) return Credentials{std::move(*base), std::move(*token)};
  if (config.device_token) return Credentials{std::move(*base), *config.device_token};
  return Error("This device is not linked. Run `vardune login` first");
}

// Reads only the stored record, without environment overrides. An absent server-url prints an
// empty line.
Result<std::string> get(std::string_view key) {
  auto config = load();
  if (!config) return std::move(config).error();
  if (key == "server-url") return config->server_url.value_or("") + "\n";
  if (key == "accept-invalid-certs") return std::string(config->accept_invalid_certs ? "true" : "false") + "\n";
  if (key == "device-token") return set_or_empty(config->device_token) + "\n";
  return Error("Unknown key: " + std::string(key));
}

// The local `shown` hides the helper of the same name; the lambda changes it by reference so that
// the confirmation echoes the value as stored. Every accepted key returns true, so a successful
// set always writes the file.
Result<std::string> set(std::string_view key, std::string_view value) {
  std::string shown(value);
  auto changed = update([&](Config& config) -> Result<bool> {
    if (key == "server-url") {
      auto url = server_url(value);
      if (!url) return std::move(url).error();
      shown = *url;
      config.server_url = std::move(*url);
    } else if (key == "device-token") {
      config.device_token = std::string(value);
      shown = "(set)";
    } else if (key == "accept-invalid-certs") {
      if (value != "true" && value != "false") return Error("Must be 'true' or 'false'");
      config.accept_invalid_certs = value == "true";
    } else {
      return Error("Unknown key: " + std::string(key) + ". Valid: server-url, device-token, accept-invalid-certs");
    }
    return true;
  });
  if (!changed) return std::move(changed).error();
  return "Set " + std::string(key) + " = " + shown + "\n";
}

// Shows the stored values without the environment overrides, with the labels padded so the values
// line up.
Result<std::string> show() {
  auto config = load();
  if (!config) return std::move(config).error();
  return "server-url:           " + config->server_url.value_or("(not set)") + "\n" +
         "accept-invalid-certs: " + (config->accept_invalid_certs ? "true" : "false") + "\n" +
         "device-token:         " + (config->device_token ? "(set)" : "(not set)") + "\n";
}

}  // namespace vardune::config
