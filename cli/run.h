// The tool's two ways to run, both on one event loop thread: a one-shot
// command for every device at once, and polling.
#pragma once

#include "options.h"

namespace ostrak::cli {

// Exit code: 0 every device answered (and a switch took), 1 not, 130 interrupted.
int runOneShot(const Plan& plan);
// Exit code: 0 after its last tick or a stop signal.
int runPoll(const Plan& plan);

}  // namespace ostrak::cli
