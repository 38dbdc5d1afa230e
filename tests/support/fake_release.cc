#include "support/fake_release.h"

namespace vardune::testing {

void FakeRelease::latest(const std::string& tag) {
  latest_reply(ApiReply{200, R"({"id":7,"tag_name":")" + tag + R"(","assets":[]})"});
}

std::string FakeRelease::asset_path(const std::string& version, const std::string& asset) {
  return "/kembro/vardune/releases/download/v" + version + "/" + asset;
}

void FakeRelease::asset(const std::string& version, const std::string& asset, std::string bytes) {
  api_.on(asset_path(version, asset), ApiReply{200, std::move(bytes)});
}

void FakeRelease::redirect_asset(const std::string& version, const std::string& asset, const std::string& location) {
  ApiReply reply{302, ""};
  reply.headers = {{"Location", location}};
  api_.on(asset_path(version, asset), std::move(reply));
}

}  // namespace vardune::testing
