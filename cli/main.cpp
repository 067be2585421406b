// ostrak: reads, switches, clears and polls Ostrak devices from scripts and
// terminals. One device or many, all on one event loop thread: every
// device is connected and asked at once. One line per answer (text, JSON
// or CSV) on stdout; every error one line on stderr.
// Exit codes: 0 done, 1 connection or device failure (or output that cannot
// be written; a reader that went away ends it quietly), 2 usage, 130
// interrupted.
#include <cstdio>

#include "arguments.h"
#include "net.h"
#include "run.h"

using namespace ostrak;
using namespace ostrak::cli;

int main(int argc, char* argv[]) {
  Plan plan;
  try {
    if (const auto done = parse(argc, argv, plan)) return *done;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "ostrak: %s (ostrak --help lists the options and commands)\n", e.what());
    return 2;
  } catch (const WriteError& e) {
    if (!e.closedPipe) std::fprintf(stderr, "ostrak: write error: %s\n", e.what());
    return 1;
  }
  // Two sockets a device at most while reconnecting, and a few of our own.
  if (const std::string room = limits::ensureOpenFiles(plan.targets.size() + 32); !room.empty()) {
    std::fprintf(stderr, "ostrak: %zu devices: %s\n", plan.targets.size(), room.c_str());
    return 1;
  }
  stopSignal::install();
  try {
    return plan.poll ? runPoll(plan) : runOneShot(plan);
  } catch (const WriteError& e) {
    if (!e.closedPipe) std::fprintf(stderr, "ostrak: write error: %s\n", e.what());
    return 1;
  }
}
