/*
 * Carries a listening socket across an exec of the running program. startAgain() puts it on
 * descriptor 3, describes it in the LISTEN_* variables, closes what else is open above it and
 * executes the same binary. In the new image inheritedListener() checks both the variables and the
 * socket before it takes it.
 */
#include "standby/restart.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace ostrak::bridge {

namespace {

constexpr int kFirst = 3;  // systemd's SD_LISTEN_FDS_START

// A whole decimal number in [lo, hi], or -1.
long number(const char* text, long lo, long hi) {
  if (!text || !*text) return -1;
  char* end = nullptr;
  // strtol reports overflow only through errno, so an old value must not be left in it.
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  return *end == '\0' && errno == 0 && n >= lo && n <= hi ? n : -1;
}

// Descriptor 3 may be closed or some other file; getsockopt fails on both, which counts as not
// listening.
bool listening(int fd) {
  int on = 0, type = 0;
  socklen_t size = sizeof on, typeSize = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &size) == 0 && on == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) == 0 && type == SOCK_STREAM;
}

void closeRange(unsigned from, unsigned to) {
  if (from > to) return;
  if (::close_range(from, to, 0) == 0) return;
  // Where close_range fails, descriptors are closed one by one up to the open-file limit, or 65536
  // when that is unknown.
  const long open = ::sysconf(_SC_OPEN_MAX);
  for (long fd = from; fd <= static_cast<long>(to) && fd < (open > 0 ? open : 65536); ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

int inheritedListener() {
  const long pid = number(std::getenv("LISTEN_PID"), 1, 1L << 30);
  const long fds = number(std::getenv("LISTEN_FDS"), 1, 1 << 16);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Another process's LISTEN_PID means the variables were merely inherited, and descriptor 3 is
  // not ours to take.
  if (pid != static_cast<long>(::getpid()) || fds < 1 || !listening(kFirst)) return -1;
  ::fcntl(kFirst, F_SETFD, FD_CLOEXEC);  // handed on again only on purpose
  return kFirst;
}

std::string startAgain(char* const argv[], int listener) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("LISTEN_PID=") || v.starts_with("LISTEN_FDS=") || v.starts_with("LISTEN_FDNAMES=")) continue;
    env.emplace_back(v);
  }
  if (listener >= 0) {
    // As descriptor 3, open across the exec; the original closed with the rest.
    if (listener != kFirst && ::dup2(listener, kFirst) < 0)
      return std::string("cannot hand the HTTP listener on: ") + std::strerror(errno);
    ::fcntl(kFirst, F_SETFD, 0);
    env.push_back("LISTEN_FDS=1");
    env.push_back("LISTEN_PID=" + std::to_string(::getpid()));  // exec keeps the process
    env.push_back("LISTEN_FDNAMES=http");
    closeRange(kFirst + 1, ~0U);
  } else {
    closeRange(kFirst, ~0U);
  }
  std::vector<char*> envp;
  // The pointers lead into the strings of `env`, so nothing may be added to it from here on.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve("/proc/self/exe", argv, envp.data());
  return std::string("cannot start again: ") + std::strerror(errno);
}

}  // namespace ostrak::bridge
