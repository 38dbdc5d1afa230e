#include "support/start_ways.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace vardune::testing {

namespace {

// Far above what a start takes even under load; only a child that never runs waits it out.
constexpr std::chrono::seconds kDetachedLimit{120};

// The whole of `path`, or nothing when it cannot be opened (yet).
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<Printed> echo_args_started_each_way(const std::string& echo_args, const std::vector<std::string>& flags) {
  TempDir dir("start-ways");
  const std::filesystem::path listed = dir.path() / "printed";
  std::vector<std::string> captured{echo_args};
  captured.insert(captured.end(), flags.begin(), flags.end());
  std::vector<std::string> to_file = captured;
  to_file.insert(to_file.end(), {"--out", listed.string()});
  struct Way {
    const char* name;
    const std::vector<std::string>& argv;
    platform::ProcessOptions options;
    bool detached;
  };
  const Way ways[] = {
      {"output captured", captured, {.capture_output = true}, false},
      {"input fed as well", captured, {.input = "text", .capture_output = true}, false},
      {"streams inherited", to_file, {}, false},
      {"output discarded (the clipboard tool)", to_file, {.input = "text", .discard_output = true}, false},
      {"detached", to_file, {}, true},
  };
  std::vector<Printed> printed;
  for (const Way& way : ways) {
    std::filesystem::remove(listed);
    Printed& out = printed.emplace_back(Printed{way.name, ""});
    if (way.detached) {
      if (Status started = platform::spawn_detached(way.argv); !started) {
        out.text = "not started: " + started.error().to_string();
        continue;
      }
      // Nothing tells when a detached child has run: its file, renamed into place once whole,
      // is the only sign, and it is read as soon as it opens. It can be there before it opens:
      // under wine the child's rename still holds it open for deletion for a moment, and an open
      // meanwhile is refused as a sharing violation.
      std::optional<std::string> text;
      if (!eventually([&] { return (text = read_whole(listed)).has_value(); }, kDetachedLimit)) {
        // The child writes beside the file first: a file left there means it ran but could not
        // rename it into place.
        std::filesystem::path partial = listed;
        partial += ".partial";
        out.text = "no output written within " + std::to_string(kDetachedLimit.count()) + " s" +
                   (std::filesystem::exists(listed)    ? " (the file is there but does not open)"
                    : std::filesystem::exists(partial) ? " (only its partial file)"
                                                       : "");
        continue;
      }
      out.text = std::move(*text);
      continue;
    } else {
      auto ran = platform::run_process(way.argv, way.options);
      if (!ran) {
        out.text = "not started: " + ran.error().to_string();
        continue;
      }
      if (ran->exit_code != 0) {
        out.text = "exit status " + std::to_string(ran->exit_code);
        continue;
      }
      out.text = ran->out;
    }
    // The child has ended: its file is whole, or it never wrote one.
    if (!way.options.capture_output) out.text = read_whole(listed).value_or("no output written");
  }
  return printed;
}

}  // namespace vardune::testing
