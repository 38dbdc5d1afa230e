/*
 * Both writers run a PendingFile through create, write and commit; an error at either of the first
 * two returns before anything is committed, and create_private_file ends with commit_new, whose
 * bool tells whether the file was made.
 */
#include "platform/files.h"
#include "platform/pending_file.h"

namespace vardune::platform {

Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = PendingFile::create(path);
  if (!file) return std::move(file).error();
  if (auto st = file->write(bytes); !st) return st;
  return file->commit();
}

Result<bool> create_private_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = PendingFile::create(path);
  if (!file) return std::move(file).error();
  if (auto st = file->write(bytes); !st) return std::move(st).error();
  return file->commit_new();
}

}  // namespace vardune::platform
