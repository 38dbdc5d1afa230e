// A temporary folder for one test, removed with everything in it (modes put back first, so a
// test that made a folder read-only still leaves nothing behind).
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace vardune::testing {

/// Writes `bytes` to `path`, creating its folders.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

/// Removes `root` with everything in it, trying each entry once (modes put back first). What
/// cannot go yet is left behind: on Windows a file that another process still holds open stays
/// listed until that process lets go, and waiting for it could take for ever.
void remove_tree(const std::filesystem::path& root);

class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test") {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("vardune-" + std::string(tag) + "-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  /// Writes `bytes` to the file `name` in the folder; its path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    write_file(path_ / name, bytes);
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vardune::testing
