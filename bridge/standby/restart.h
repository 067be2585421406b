// Starting the bridge again in its own process, as the standby, when this
// instance is no longer the active one (nothing the old image had queued for
// a device or the broker can reach them then), and the HTTP listener handed
// from one image to the next in systemd's socket-activation convention: the
// socket as descriptor 3, LISTEN_FDS=1 and LISTEN_PID the process's own. A
// unit's socket activation hands the listener over the same way.
#pragma once

#include <functional>
#include <string>

namespace ostrak::bridge {

// The listening TCP socket handed to this process (descriptor 3, when
// LISTEN_PID names this process and LISTEN_FDS is at least 1), or -1. The
// variables are taken out of the environment either way, so that nothing
// this process starts takes them for its own.
int inheritedListener();

// Starts `argv` again through /proc/self/exe with `listener` (if >= 0)
// handed on as descriptor 3; every other descriptor but 0 to 2 is closed
// first (the device and broker connections end). Returns only if the
// program could not be started again, with why.
std::string startAgain(char* const argv[], int listener);

}  // namespace ostrak::bridge
