// The per-user settings file config.json: the relay server's URL, the device token, the TLS
// switch and the memory of the last release check; plus the resolution of server and token with
// the VARDUNE_SERVER / VARDUNE_TOKEN overrides and the `config get|set|show` actions.
//
// Nothing is cached. Writers change the file through update(): under a lock that programs take
// in turn, it loads the record, changes the writer's own fields and saves the whole record, so
// that two programs saving at once (two commands, a command and the desktop) both keep their
// change. A save replaces the file atomically (see platform::write_private_file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/server_host.h"

namespace vardune::config {

/// The settings record. Field order is the key order of the file.
struct Config {
  /// Base URL of the relay server, stored normalised by its writers.
  std::optional<std::string> server_url;
  /// Sent to the server as a bearer token; never printed.
  std::optional<std::string> device_token;
  /// Relay TLS connections accept any certificate.
  bool accept_invalid_certs = false;
  /// Unix seconds of the last release check; 0 means never.
  std::uint64_t update_checked_at = 0;
  /// Release tag found at the last release check.
  std::optional<std::string> update_latest;
  bool operator==(const Config&) const = default;
};

/// The server URL and device token of a linked device.
struct Credentials {
  std::string server;
  std::string token;
};

/// The path of config.json in the settings folder, creating the folder (0700) when missing.
/// Fails with "No config directory" when there is no settings folder, or with "Could not create
/// the settings folder {folder}" and the system's error as cause.
Result<std::filesystem::path> path();

/// The most a file that the user keeps (config.json, tunnels.yml) may hold: far above any real
/// one, and a bound for a path that names an endless device.
inline constexpr std::uintmax_t kMaxUserFile = 16 << 20;

/// The whole of such a file. Fails with "Could not read {file}" and the reason as cause (the
/// system's error, or "it is larger than 16 MiB").
Result<std::string> read_user_file(const std::filesystem::path& file);

/// Reads the settings. A file whose metadata cannot be read (a missing one) gives the default
/// record and creates nothing. Errors: the read error of read_user_file ("stream did not
/// contain valid UTF-8" for text that is not UTF-8), or "Failed to parse config" with the
/// reader's message ("... at line L column C") as cause.
Result<Config> load();

/// Writes the whole record (the bytes of encode()) in place of config.json, mode 0600, under the
/// settings lock. On failure the previous file is untouched and the error is "Could not write
/// {file}" with the system's error as cause. Overwrites what others saved since the record was
/// loaded: writers use update().
Status save(const Config& config);

/// Edits the record it is given and says whether to save it; an error saves nothing.
using Change = std::function<Result<bool>(Config&)>;

/// Loads the settings, applies `change` and saves the result, holding the settings lock
/// (config.json.lock beside the file) from before the load until after the save. Returns the
/// record as it stands afterwards. Errors: load()'s first, then the change's, then save()'s; and
/// "Could not write {file}" with "another vardune has kept {lock} locked for 10 s" as cause when
/// the lock does not come free.
Result<Config> update(const Change& change);

/// The server the settings name: VARDUNE_SERVER when it is set, valid UTF-8 and not blank, else
/// the stored server_url (an empty one too); normalised. Nothing when neither exists. Unchecked:
/// for showing and for telling whether there is one; whatever contacts it takes
/// server_to_contact().
std::optional<std::string> server(const Config& config);

/// server(), checked by server_url() before anything contacts it. A refused one carries a hint
/// that names where it came from: VARDUNE_SERVER, or the settings with the command that replaces
/// it there.
Result<std::optional<std::string>> server_to_contact(const Config& config);

/// Server and token of a linked device: server_to_contact() (its refusal, or "No server
/// configured. Run `vardune login` or pass --server / VARDUNE_SERVER"); VARDUNE_TOKEN (when it
/// counts as for the server, used untrimmed) or the stored token, else "This device is not
/// linked. Run `vardune login` first".
Result<Credentials> credentials(const Config& config);

/// Trims white space and drops every trailing "/". A scheme (see url_scheme()) is read without
/// regard to case: "HTTP://" and "Https://" become "http://" and "https://", any other scheme
/// stays as typed (for server_url() to refuse); a text without one gets "https://" in front
/// ("relay.example:8443" too). A blank text gives "https://" (which itself normalises to
/// "https://https:"); every other result normalises to itself. Checks nothing: a server URL
/// that the program takes in goes through server_url().
std::string normalize_server_url(std::string_view url);

/// A server URL taken in (--server, the login prompt, the desktop's field, `config set`,
/// VARDUNE_SERVER, the settings; links say kLink): normalize_server_url()'s text, or
/// server_host()'s refusal of a scheme other than http and https, or of a user name before "@",
/// which would only hide the host that is contacted.
Result<std::string> server_url(std::string_view text, ServerSource source = ServerSource::kTyped);

/// `config get KEY`: the line to print (value and "\n") for "server-url" (as stored),
/// "accept-invalid-certs" or "device-token" ("(set)" or empty). Load errors come first; another
/// key fails with "Unknown key: {}".
Result<std::string> get(std::string_view key);

/// `config set KEY VALUE`: loads, changes one field, saves and returns "Set {key} = {value}\n"
/// with the value as stored ("(set)" in place of a token). server-url is stored as server_url()
/// gives it (or refused); accept-invalid-certs takes
/// exactly "true" or "false", else "Must be 'true' or 'false'"; another key fails with
/// "Unknown key: {}. Valid: server-url, device-token, accept-invalid-certs". Nothing is saved
/// when it fails.
Result<std::string> set(std::string_view key, std::string_view value);

/// `config show`: the three stored settings, one line each (environment overrides not applied).
Result<std::string> show();

/// The file's exact bytes: pretty JSON, two-space indent, all five keys in field order, absent
/// texts as null, no final line break. Bytes that are not UTF-8 in a text are written as U+FFFD
/// so that the file always loads again.
std::string encode(const Config& config);

/// Parses the file's text by the strict rules of the settings file (object or array form,
/// unknown keys skipped, duplicate keys refused). The error is the reader's message with its
/// position, without the "Failed to parse config" sentence.
Result<Config> decode(std::string_view text);

}  // namespace vardune::config
