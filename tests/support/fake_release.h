// A stand-in for the maker's release forge on 127.0.0.1: the latest-release query and the
// release assets, at the paths the program asks for. Point the program at it with
// VARDUNE_RELEASE_URL=url(). Built on FakeApi, whose log shows every request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/fake_api.h"

namespace vardune::testing {

class FakeRelease {
 public:
  static constexpr std::string_view kLatestPath = "/api/v1/repos/kembro/vardune/releases/latest";

  /// The forge's address, "http://127.0.0.1:{port}".
  std::string url() const { return api_.url(); }

  /// The latest-release query answers {"tag_name": tag} (and a key the program must skip).
  void latest(const std::string& tag);
  /// The latest-release query answers exactly this.
  void latest_reply(ApiReply reply) { api_.on(std::string(kLatestPath), std::move(reply)); }
  /// The download path of `asset` in release "v{version}" serves `bytes`.
  void asset(const std::string& version, const std::string& asset, std::string bytes);
  /// The download path of `asset` in release "v{version}" answers `reply`.
  void asset_reply(const std::string& version, const std::string& asset, ApiReply reply);
  /// The download path of `asset` redirects to `location`.
  void redirect_asset(const std::string& version, const std::string& asset, const std::string& location);

  static std::string asset_path(const std::string& version, const std::string& asset);

  /// Requests to the latest-release query get no answer.
  void hang_latest() { api_.hang(std::string(kLatestPath)); }
  /// Requests to the latest-release query wait until release_latest().
  void hold_latest() { api_.hold(std::string(kLatestPath)); }
  void release_latest() { api_.release(std::string(kLatestPath)); }

  std::vector<ApiRequest> latest_requests() const { return api_.requests(kLatestPath); }
  std::vector<ApiRequest> requests() const { return api_.requests(); }
  FakeApi& api() { return api_; }

 private:
  FakeApi api_;
};

}  // namespace vardune::testing
