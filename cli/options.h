// The tool's command line: its options, its command (from the command
// table), and the help that lists them.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"

namespace ostrak::cli {

inline constexpr std::uint16_t kDefaultPort = 49153;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Target {
  std::string host;
  std::uint16_t port;
};

struct Plan {
  std::vector<Target> targets;
  bool named = false;  // --device: every line names its device
  std::chrono::milliseconds timeout{2000};
  Format format = Format::Text;
  bool trace = false;
  bool poll = false;
  Command command;  // unless poll
  std::chrono::milliseconds interval{1000};
  long long count = 0;
};

// Reads the command line into `plan`. Returns the exit code when the tool
// is done already (help, version), or nothing to go on; throws UsageError.
std::optional<int> parse(int argc, char* argv[], Plan& plan);

std::string helpText();

}  // namespace ostrak::cli
