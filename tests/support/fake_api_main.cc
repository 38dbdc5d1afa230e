// The fake server API from a shell: `fake_api [TOKEN [CERT KEY]]` prints its URL and serves until
// standard input ends, over https with the certificate and key (PEM files) when they are given.
// /whoami accepts TOKEN (default "test-token"); a browser login is approved on its second poll
// with that token; /tunnels and /persistent answer with one tunnel each.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "support/fake_api.h"

int main(int argc, char** argv) {
  using vardune::testing::ApiReply;
  const std::string token = argc > 1 ? argv[1] : "test-token";
  vardune::testing::FakeApiOptions options;
  if (argc > 3) {
    auto read = [](const char* path) {
      std::ifstream file(path, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    options.cert_pem = read(argv[2]);
    options.key_pem = read(argv[3]);
    if (options.cert_pem.empty() || options.key_pem.empty()) {
      std::cerr << "fake_api: cannot read \"" << argv[2] << "\" and \"" << argv[3] << "\"\n";
      return 2;
    }
  }
  vardune::testing::FakeApi api(options);
  api.serve_account(token);
  api.on("/auth/device/create",
         ApiReply{200, R"({"code":"WXYZ-1234","pollToken":"poll","handoffUrl":")" + api.url() + R"(/approve"})"});
  api.on("/auth/device/poll", {ApiReply{200, R"({"status":"pending"})"},
                               ApiReply{200, R"({"status":"authorized","token":")" + token + R"("})"}});
  api.on("/tunnels", ApiReply{200, R"({"now":0,"tunnels":[{"id":"web","target":"localhost:3000","url":"https://web.test","online":true,"joiners":0,"persistent":true,"customUrls":[]}]})",
                              "Bearer " + token});
  api.on("/persistent", ApiReply{200, R"({"tunnels":[{"name":"docs","url":"https://docs.test","live":false}]})",
                                 "Bearer " + token});
  std::cout << api.url() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  for (const auto& r : api.requests()) std::cerr << r.method << " " << r.path << "\n";
  return 0;
}
