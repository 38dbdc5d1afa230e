#include "support/process_run.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace vardune::testing {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

ScratchHome::ScratchHome(std::string_view tag)
    : dir_(fs::temp_directory_path() / ("vardune-" + std::string(tag) + "-" + std::to_string(std::random_device{}()))) {
  fs::create_directories(config_dir());
}

ScratchHome::~ScratchHome() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

}  // namespace vardune::testing
