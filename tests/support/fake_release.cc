/*
 * Serves the release endpoints through FakeApi: each method maps a release path to a canned reply,
 * and the latest query and the asset downloads are answered independently.
 */
#include "support/fake_release.h"

namespace vardune::testing {

void FakeRelease::latest(const std::string& tag) {
  latest_reply(ApiReply{200, R"({"id":7,"tag_name":")" + tag + R"(","assets":[]})"});
}

// The "v" is added here, e.g. version "1.2.3" and asset "a.zip" give ".../download/v1.2.3/a.zip".
std::string FakeRelease::asset_path(const std::string& version, const std::string& asset) {
  return "/kembro/vardune/releases/download/v" + version + "/" + asset;
}

void FakeRelease::asset(const std::string& version, const std::string& asset, std::string bytes) {
  asset_reply(version, asset, ApiReply{200, std::move(bytes)});
}

void FakeRelease::asset_reply(const std::string& version, const std::string& asset, ApiReply reply) {
  api_.on(asset_path(version, asset), std::move(reply));
}

void FakeRelease::redirect_asset(const std::string& version, const std::string& asset, const std::string& location) {
  // Empty body; only the Location header carries the target.
  ApiReply reply{302, ""};
  reply.headers = {{"Location", location}};
  asset_reply(version, asset, std::move(reply));
}

}  // namespace vardune::testing
