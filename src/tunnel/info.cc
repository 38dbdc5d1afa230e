/*
 * Builds the owner's outgoing hello and register messages and reads the relay's "registered"
 * answer. Absent optional values are written as JSON null rather than left out, except the token,
 * httpMode and policy, which are added only when present. register_message turns the spec's access
 * rules into a nested policy only when some list, password or login requirement is set.
 * read_registered requires a string id and a string resume token and takes every other member
 * leniently.
 */
#include "tunnel/info.h"

namespace vardune::tunnel {

using nlohmann::json;

namespace {

// Absent text becomes JSON null, so the key is still written.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json string_list(const std::vector<std::string>& items) {
  json list = json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// Only presence is tested for the password, so even an empty password makes a policy worth
// sending.
bool sets_anything(const spec::Access& access) {
  const auto& r = access.rules;
  return !r.allow.empty() || !r.allow_countries.empty() || !r.block_ips.empty() || !r.block_countries.empty() ||
         !r.block.empty() || access.password || access.require_login;
}

json policy(const spec::Access& access) {
  // A required account wins over a password; the password still travels so that the relay
  // can tell the user what it ignored.
  const char* auth = access.require_login ? "vardune" : (access.password ? "password" : "none");
  // Every allow and block list is written, as an empty array when unset, once any part of the
  // policy is set.
  return json{
      {"allow", {{"countries", string_list(access.rules.allow_countries)}, {"ips", string_list(access.rules.allow)}}},
      {"auth", auth},
      {"block",
       {{"categories", string_list(access.rules.block)},
        {"countries", string_list(access.rules.block_countries)},
        {"ips", string_list(access.rules.block_ips)}}},
      {"password", optional_text(access.password)},
  };
}

// Calls find directly; read_registered checks that the message is an object before using it.
std::optional<std::string> text_member(const json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

json hello_message(std::string_view role, const std::optional<std::string>& token) {
  json hello = {{"type", "hello"}, {"version", 1}, {"role", std::string(role)}, {"client", std::string(kClientName)}};
  if (token) hello["token"] = *token;
  return hello;
}

std::string register_target(const spec::TargetAddr& target) {
  // Any colon in the host is taken as IPv6, e.g. host ::1 with port 8080 gives "[::1]:8080", while
  // localhost gives "localhost:8080".
  const bool v6 = target.host.find(':') != std::string::npos;
  return (v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
}

json register_message(const spec::TunnelSpec& spec, const spec::TargetAddr& target, const std::optional<std::string>& resume,
                      const std::optional<std::string>& share) {
  json message = {
      {"type", "register"},   {"mode", spec.kind},          {"target", register_target(target)},
      {"name", optional_text(spec.name)}, {"keepHost", spec.keep_host}, {"resume", optional_text(resume)},
      {"share", optional_text(share)},
  };
  if (spec.http_mode) message["httpMode"] = *spec.http_mode;
  if (sets_anything(spec.access)) message["policy"] = policy(spec.access);
  return message;
}

Result<Granted> read_registered(const json& message) {
  if (!message.is_object()) return Error("registered without id");
  Granted granted;
  auto id = text_member(message, "id");
  // The id is checked before the resume token, so a message missing both reports the id.
  if (!id) return Error("registered without id");
  granted.info.id = std::move(*id);
  granted.info.url = text_member(message, "url");
  granted.info.share_code = text_member(message, "shareCode");
  granted.info.connect_url = text_member(message, "connectUrl");
  // Non-string entries in customUrls are skipped rather than failing the answer.
  if (auto it = message.find("customUrls"); it != message.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_string()) granted.info.custom_urls.push_back(item.get<std::string>());
    }
  }
  // persistent stays false unless the member is a real JSON boolean.
  if (auto it = message.find("persistent"); it != message.end() && it->is_boolean()) {
    granted.info.persistent = it->get<bool>();
  }
  granted.info.access = text_member(message, "access");
  auto resume = text_member(message, "resumeToken");
  // A missing resume token discards everything read so far and fails the whole answer.
  if (!resume) return Error("registered without resume token");
  granted.resume_token = std::move(*resume);
  return granted;
}

}  // namespace vardune::tunnel
